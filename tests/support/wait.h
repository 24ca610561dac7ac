// Bounded waits for tests: nothing in a test waits without a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hwsched::testing {

// The bound for a wait that should end at once on a healthy system. Generous
// so that a loaded CI machine under a sanitizer does not fail a sound test;
// short enough that a hang fails the test instead of the ctest timeout.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// Waits until `fd` is readable or hung up, at most `timeout`. False on
// timeout or error.
[[nodiscard]] bool waitReadable(int fd, std::chrono::milliseconds timeout = kDefaultWait);

// A one-shot event between threads: notify() once, waitFor() with a bound.
class Event {
public:
    void notify();
    [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout = kDefaultWait);
    bool notified();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool notified_ = false;
};

// Counts up to a target: each arrive() adds one; waitFor() returns true once
// the count reaches `target`, false when the bound passes first.
class Counter {
public:
    void arrive(int n = 1);
    [[nodiscard]] bool waitFor(int target, std::chrono::milliseconds timeout = kDefaultWait);
    int count();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace hwsched::testing
