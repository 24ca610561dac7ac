/*
 * Waits on one descriptor by running poll() in a loop until it reports an event or a steady-clock
 * deadline passes; the two public waits differ only in the event they ask for.
 */
#include "os/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>


namespace hwsched::os {
namespace {

binder_status_t waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    // Fixed once: a 100 ms wait that a signal interrupts after 30 ms polls again for the remaining
    // 70.
    const Clock::time_point deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int pollTimeout = -1;
        if (!forever) {
            // Round up so that a wait never ends before its deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // poll() takes a negative timeout as endless, so an overrun deadline becomes 0. A wait
            // longer than INT_MAX ms is served in slices.
            pollTimeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        pollfd entry{fd, events, 0};
        // EINTR is not retried by sysCall here: the timeout must be recomputed.
        const int ready = ::poll(&entry, 1, pollTimeout);
        if (ready > 0) {
            // poll() reports a descriptor that is not open here, as a ready entry, not through
            // errno.
            if (entry.revents & POLLNVAL) return -EBADF;
            return STATUS_OK;
        }
        if (ready == 0) {
            if (!forever && Clock::now() >= deadline) return STATUS_TIMED_OUT;
            continue;
        }
        if (errno != EINTR) return -errno;
    }
}

}  // namespace

binder_status_t waitReadable(int fd, std::chrono::milliseconds timeout) {
    return waitFor(fd, POLLIN, timeout);
}

binder_status_t waitWritable(int fd, std::chrono::milliseconds timeout) {
    return waitFor(fd, POLLOUT, timeout);
}

}  // namespace hwsched::os
