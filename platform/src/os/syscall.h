// The one way this code base makes a system call:
//
//     ssize_t n = sysCall([&] { return ::read(fd, buffer, size); });
//     if (n < 0) return static_cast<binder_status_t>(n);  // -errno
//
// The call is repeated while it fails with EINTR, so a signal that lands on a
// thread never shows up as a failure, and a failure comes back as the negative
// errno value (our status convention) instead of -1 with errno beside it.
#pragma once

#include <android/binder_status.h>

#include <cerrno>
#include <type_traits>

namespace hwsched::os {

template <typename Call>
[[nodiscard]] auto sysCall(Call&& call) -> decltype(call()) {
    using R = decltype(call());
    static_assert(std::is_signed_v<R>, "sysCall wraps calls that return -1 on failure");
    for (;;) {
        const R result = call();
        if (result != -1) return result;
        if (errno == EINTR) continue;
        // A failure without errno would otherwise read as success.
        return errno > 0 ? static_cast<R>(-errno) : static_cast<R>(STATUS_UNKNOWN_ERROR);
    }
}

// The status of a sysCall() result: OK for any non-negative value.
template <typename R>
[[nodiscard]] binder_status_t statusOf(R result) {
    return result < 0 ? static_cast<binder_status_t>(result) : STATUS_OK;
}

}  // namespace hwsched::os
