// The AIBinder_* calls of binder_ibinder.h and binder_stability.h, and the
// descriptor call of hwsched/binder_introspection.h; the two that make and
// hand over parcels are in parcel/transact_api.cc, above the binder. A null
// binder is ignored by the counting calls and is STATUS_UNEXPECTED_NULL (or
// false, or null) for the others: never a crash.
#include "core/binder.h"
#include "core/calling_identity.h"
#include "core/death_recipient.h"
#include "core/local_binder.h"
#include "core/weak_binder.h"

#include <android/binder_stability.h>
#include <hwsched/binder_introspection.h>

#include <memory>
#include <new>

using hwsched::core::LocalBinder;

// The null check has to come first because make() takes the class by reference, and a null pointer
// must not be dereferenced to form one.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    return LocalBinder::make(*clazz, args);
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->isRemote(); }

bool AIBinder_isAlive(const AIBinder* binder) { return binder != nullptr && binder->isAlive(); }

binder_status_t AIBinder_ping(AIBinder* binder) {
    return binder != nullptr ? binder->ping() : STATUS_UNEXPECTED_NULL;
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    // A null args is accepted only with a count of 0: (null, 0) reaches dump(), while (null, 2) is
    // refused before anything could read args[0].
    if (args == nullptr && numArgs != 0) return STATUS_UNEXPECTED_NULL;
    return binder->dump(fd, args, numArgs);
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    return binder->linkToDeath(recipient, cookie);
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    return binder->unlinkToDeath(recipient, cookie);
}

// Outside a transaction run for a peer, this is the process's own uid, so a local call sees itself
// as the caller.
uid_t AIBinder_getCallingUid(void) { return hwsched::core::callingIdentity().uid; }

pid_t AIBinder_getCallingPid(void) { return hwsched::core::callingIdentity().pid; }

void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
    // Dropping the last reference runs onLastStrongRef() on this thread before returning. With
    // counts of strong 1 and weak 1 the object is also deleted here, so the caller must not use
    // the pointer afterwards.
    if (binder != nullptr) binder->decStrong();
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    // -1 marks a null binder, as 0 is a real count: that of an object kept in memory by weak
    // references alone.
    return binder != nullptr ? binder->strongCount() : -1;
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    // A null clazz is turned down inside associateClass(). True can also mean that a class set
    // earlier stayed in place, so getClass() need not return clazz.
    return binder != nullptr && binder->associateClass(clazz);
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder != nullptr ? binder->getClass() : nullptr;
}

void* AIBinder_getUserData(AIBinder* binder) {
    // Null is also the answer for a proxy, which has no user data.
    return binder != nullptr ? binder->userData() : nullptr;
}

const char* AHwschedBinder_getInterfaceDescriptor(AIBinder* binder) {
    return binder != nullptr ? binder->interfaceDescriptor() : nullptr;
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    // A failed allocation gives null, the same result as a null binder.
    return new (std::nothrow) AIBinder_Weak(binder);
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) { delete weakBinder; }

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    return weakBinder != nullptr ? weakBinder->promote() : nullptr;
}

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (onBinderDied == nullptr) return nullptr;
    return new (std::nothrow) AIBinder_DeathRecipient(onBinderDied);
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    // The mark must precede release(), which gives up this call's hold on the recipient; it may
    // not be touched after that.
    recipient->markDeleted();
    recipient->release();
}

void AIBinder_markVintfStability(AIBinder* binder) {
    if (binder != nullptr) binder->markVintf();
}
