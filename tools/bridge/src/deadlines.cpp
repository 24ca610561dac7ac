#include "deadlines.h"

namespace hwsched::bridge {

Deadlines::Deadlines() : thread_([this] { watch(); }) {}

Deadlines::~Deadlines() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

uint64_t Deadlines::arm(grpc::ClientContext* context, std::chrono::steady_clock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t ticket = next_++;
    armed_[ticket] = {when, context};
    // The watcher wakes for the earliest deadline it knows; one that comes
    // later needs no wake-up, which would cost every call a thread switch.
    if (when < wake_at_) changed_.notify_all();
    return ticket;
}

bool Deadlines::disarm(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.erase(ticket);
    auto fired = fired_.find(ticket);
    if (fired == fired_.end()) return false;
    fired_.erase(fired);
    return true;
}

void Deadlines::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto next = std::chrono::steady_clock::time_point::max();
        const auto now = std::chrono::steady_clock::now();
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->second.when <= now) {
                // Under the lock: disarm() waits for it, so the context is
                // still there.
                it->second.context->TryCancel();
                fired_[it->first] = true;
                it = armed_.erase(it);
            } else {
                next = std::min(next, it->second.when);
                ++it;
            }
        }
        wake_at_ = next;
        if (next == std::chrono::steady_clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
        wake_at_ = std::chrono::steady_clock::time_point::min();
    }
}

}  // namespace hwsched::bridge
