/*
 * AIBinder_Weak: one weak reference to a binder. It keeps the binder's memory
 * (never its services) and promotes to a new strong reference only while a
 * strong one still exists.
 */
#pragma once

#include "core/binder.h"

struct AIBinder_Weak {
  public:
    // binder is not null; takes a weak reference of its own.
    explicit AIBinder_Weak(AIBinder* binder) : mBinder(binder) { mBinder->incWeak(); }
    ~AIBinder_Weak() { mBinder->decWeak(); }
    AIBinder_Weak(const AIBinder_Weak&) = delete;
    AIBinder_Weak& operator=(const AIBinder_Weak&) = delete;

    // A new strong reference, or null once the last one is gone.
    AIBinder* promote() const { return mBinder->tryIncStrong() ? mBinder : nullptr; }

  private:
    AIBinder* const mBinder;  // one weak reference
};
