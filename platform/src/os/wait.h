// Bounded waits on one descriptor.
#pragma once

#include <android/binder_status.h>

#include <chrono>

namespace hwsched::os {

// A timeout that never expires.
inline constexpr std::chrono::milliseconds kWaitForever{-1};

// Waits until `fd` is readable, or has hung up or failed (a read then reports
// how), for at most `timeout` (kWaitForever: no bound). Returns STATUS_OK,
// STATUS_TIMED_OUT, or -errno. A signal does not shorten or lengthen the wait.
[[nodiscard]] binder_status_t waitReadable(int fd, std::chrono::milliseconds timeout);

// The same for room to write.
[[nodiscard]] binder_status_t waitWritable(int fd, std::chrono::milliseconds timeout);

}  // namespace hwsched::os
