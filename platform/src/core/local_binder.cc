/*
 * Runs a class's callbacks for a binder of this process: make() creates the user data, dump() and
 * transact() pass calls on, and the last strong reference destroys it, even while weak references
 * keep the object's memory.
 */
#include "core/local_binder.h"

#include <new>

namespace hwsched::core {

LocalBinder* LocalBinder::make(const AIBinder_Class& clazz, void* args) {
    void* userData = clazz.onCreate(args);
    LocalBinder* binder = new (std::nothrow) LocalBinder(clazz, userData);
    // Without a binder, onLastStrongRef() will never run to destroy the user data.
    if (binder == nullptr) clazz.onDestroy(userData);
    return binder;
}

binder_status_t LocalBinder::dump(int fd, const char** args, uint32_t numArgs) {
    AIBinder_onDump onDump = mClass.onDump.load(std::memory_order_acquire);
    if (onDump == nullptr) return STATUS_OK;  // nothing to say
    return onDump(this, fd, args, numArgs);
}

binder_status_t LocalBinder::transact(transaction_code_t code, const AParcel& request,
                                      AParcel* reply, binder_flags_t /*flags*/) {
    return mClass.onTransact(this, code, &request, reply);
}

void LocalBinder::onLastStrongRef() { mClass.onDestroy(mUserData); }

}  // namespace hwsched::core
