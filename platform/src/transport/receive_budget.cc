#include "transport/receive_budget.h"

#include <algorithm>

#include "transport/limits.h"

namespace hwsched::runtime {

ReceiveBudget& ReceiveBudget::process() {
    // Never destroyed: connections of detached threads may outlive statics.
    static ReceiveBudget* budget = new ReceiveBudget(kMaxReceiveBufferBytes);
    return *budget;
}

ReceiveBudget::Account::Account(ReceiveBudget& budget, Channel* channel)
    : budget_(budget), channel_(channel) {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.accounts_.push_back(this);
}

ReceiveBudget::Account::~Account() {
    {
        std::lock_guard<std::mutex> lock(budget_.mutex_);
        auto found = std::find(budget_.accounts_.begin(), budget_.accounts_.end(), this);
        if (found != budget_.accounts_.end()) {
            *found = budget_.accounts_.back();
            budget_.accounts_.pop_back();
        }
    }
    budget_.total_.fetch_sub(held(), std::memory_order_relaxed);
}

void ReceiveBudget::Account::retarget(Channel* channel) {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    if (channel_ != nullptr) channel_ = channel;
}

bool ReceiveBudget::Account::grow(size_t bytes) {
    if (closed()) return false;
    // The common case takes no lock: the budget has room.
    const size_t before = budget_.total_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= budget_.limit_) {
        held_.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    budget_.total_.fetch_sub(bytes, std::memory_order_relaxed);
    return budget_.growSlow(this, bytes);
}

void ReceiveBudget::Account::shrink(size_t bytes) {
    bytes = std::min(bytes, held());
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    budget_.total_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool ReceiveBudget::growSlow(Account* account, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // What closed accounts hold goes back as soon as their readers see the
    // end; it is not counted against the room that is left.
    size_t effective = total_.load(std::memory_order_relaxed);
    for (const Account* other : accounts_) {
        if (other->closed()) effective -= std::min(effective, other->held());
    }
    const size_t wanted = account->held() + bytes;
    while (effective + bytes > limit_) {
        Account* largest = nullptr;
        for (Account* other : accounts_) {
            if (other == account || other->closed() || other->channel_ == nullptr) continue;
            if (largest == nullptr || other->held() > largest->held()) largest = other;
        }
        // This account would hold the most: it is the one that goes.
        if (largest == nullptr || largest->held() <= wanted) return false;
        largest->closed_.store(true, std::memory_order_relaxed);
        closed_count_.fetch_add(1, std::memory_order_relaxed);
        effective -= std::min(effective, largest->held());
        largest->channel_->shutdown();
    }
    total_.fetch_add(bytes, std::memory_order_relaxed);
    account->held_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

}  // namespace hwsched::runtime
