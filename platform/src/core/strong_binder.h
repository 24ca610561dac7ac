/*
 * StrongBinder: a move-only holder of one strong reference to an AIBinder,
 * or of none. Used wherever the platform keeps a binder (a parcel's object
 * table, the runtime's tables); raw AIBinder pointers never own.
 */
#pragma once

#include "core/binder.h"

#include <utility>

namespace hwsched::core {

class StrongBinder {
  public:
    StrongBinder() = default;
    // Takes a new reference of its own.
    static StrongBinder retain(AIBinder* binder) {
        if (binder != nullptr) binder->incStrong();
        return StrongBinder(binder);
    }
    // Takes over a reference that the caller owns.
    static StrongBinder adopt(AIBinder* binder) { return StrongBinder(binder); }

    StrongBinder(StrongBinder&& other) noexcept : mBinder(other.release()) {}
    StrongBinder& operator=(StrongBinder&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    StrongBinder(const StrongBinder&) = delete;
    StrongBinder& operator=(const StrongBinder&) = delete;
    ~StrongBinder() { reset(nullptr); }

    AIBinder* get() const { return mBinder; }
    explicit operator bool() const { return mBinder != nullptr; }
    // Gives the reference to the caller.
    [[nodiscard]] AIBinder* release() { return std::exchange(mBinder, nullptr); }
    void reset(AIBinder* adopted) {
        AIBinder* old = std::exchange(mBinder, adopted);
        if (old != nullptr) old->decStrong();
    }

  private:
    explicit StrongBinder(AIBinder* binder) : mBinder(binder) {}

    AIBinder* mBinder = nullptr;
};

}  // namespace hwsched::core
