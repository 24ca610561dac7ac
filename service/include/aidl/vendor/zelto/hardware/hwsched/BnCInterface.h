/*
 * ndk::BnCInterface<INTERFACE>: the base of a service's stub. It owns the
 * stub's binder object only weakly and makes it on demand.
 *
 * The binder object owns the service implementation (its user data keeps one
 * shared reference), never the reverse: a stub whose binder object is alive
 * outlives every reference the service holds, and once the binder object has
 * gone, the next asBinder() makes a new one.
 *
 * Threads: asBinder() may be called from any thread; binder_mutex serialises
 * it, so concurrent first calls make one binder object. createBinder() runs
 * with binder_mutex held, so an override must not call asBinder() of the same
 * stub (the mutex is not recursive).
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <mutex>

namespace ndk {

template <typename INTERFACE>
class BnCInterface : public INTERFACE {
  public:
    BnCInterface() {}
    virtual ~BnCInterface();

    /* A strong reference to the stub's binder object: the one made last while
     * it lives, else a new one. Empty only when no binder object can be made
     * (the interface's class failed to be defined). */
    SpAIBinder asBinder() override;
    bool isRemote() override { return false; }

  protected:
    /* A new binder object holding the only strong reference to it. */
    virtual SpAIBinder createBinder() = 0;

  private:
    std::mutex binder_mutex;
    /* Guarded by binder_mutex. */
    ScopedAIBinder_Weak weak_binder;
};

template <typename INTERFACE>
BnCInterface<INTERFACE>::~BnCInterface() {
    AIBinder_Weak_delete(weak_binder.release());
}

template <typename INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
    std::lock_guard<std::mutex> lock(binder_mutex);

    SpAIBinder binder;
    if (weak_binder.get() != nullptr) binder.set(AIBinder_Weak_promote(weak_binder.get()));
    if (binder.get() != nullptr) return binder;

    binder = createBinder();
    if (binder.get() == nullptr) return binder;

    // The new weak reference exists before the old one is released.
    AIBinder_Weak* fresh = AIBinder_Weak_new(binder.get());
    AIBinder_Weak_delete(weak_binder.release());
    weak_binder.set(fresh);
    return binder;
}

}  // namespace ndk
