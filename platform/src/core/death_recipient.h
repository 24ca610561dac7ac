/*
 * A death recipient: the callback that the runtime calls when a linked proxy's
 * process is gone.
 *
 * Reference counted so that a link never points at freed memory: the user's
 * handle is one reference, and the runtime takes one per link it records
 * (acquire) and drops it when the link goes (release). AIBinder_DeathRecipient_delete
 * marks the recipient deleted and drops the user's reference; the runtime
 * delivers no death notice to a deleted recipient.
 */
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>

struct AIBinder_DeathRecipient {
  public:
    explicit AIBinder_DeathRecipient(AIBinder_DeathRecipient_onBinderDied died) : onDied(died) {}
    AIBinder_DeathRecipient(const AIBinder_DeathRecipient&) = delete;
    AIBinder_DeathRecipient& operator=(const AIBinder_DeathRecipient&) = delete;

    void acquire() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    void markDeleted() { mDeleted.store(true, std::memory_order_release); }
    bool isDeleted() const { return mDeleted.load(std::memory_order_acquire); }

    const AIBinder_DeathRecipient_onBinderDied onDied;

  private:
    ~AIBinder_DeathRecipient() = default;

    std::atomic<int32_t> mRefs{1};
    std::atomic<bool> mDeleted{false};
};
