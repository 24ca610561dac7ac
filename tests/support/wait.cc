/*
 * Gives tests waits that end by a deadline: polling a descriptor, or blocking on a flag or a
 * running count. Event and Counter change their state under the mutex and then wake all waiters,
 * whose predicates recheck that state, so a notification that came before the wait still counts.
 */
#include "support/wait.h"

#include <poll.h>

#include <cerrno>

namespace hwsched::testing {

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up so that 0.4 ms left polls for 1 ms instead of spinning on zero-length polls.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // A hang-up also lands here and counts as readable.
        if (ready > 0) return (entry.revents & POLLNVAL) == 0;
        if (ready == 0 && Clock::now() >= deadline) return false;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void Event::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_ = true;
    changed_.notify_all();
}

bool Event::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return notified_; });
}

bool Event::notified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notified_;
}

void Counter::arrive(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += n;
    changed_.notify_all();
}

bool Counter::waitFor(int target, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= target; });
}

int Counter::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace hwsched::testing
