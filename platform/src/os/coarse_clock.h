/*
 * The monotonic clock as of the kernel's last tick: a few nanoseconds to
 * read (about 6 ns here, against about 36 ns for steady_clock::now()), and
 * at most one tick (1-10 ms) behind it. For stamps taken at every frame and
 * compared only against bounds of seconds, such as how long a frame has
 * been arriving.
 */
#pragma once

#include <time.h>

#include <chrono>

namespace hwsched::os {

// A steady_clock time point: steady_clock is CLOCK_MONOTONIC, whose value at
// the last tick this is, so the two compare directly (a stamp from here is
// never later than steady_clock::now() read after it).
inline std::chrono::steady_clock::time_point coarseNow() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace hwsched::os
