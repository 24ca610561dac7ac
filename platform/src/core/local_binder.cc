#include "core/local_binder.h"

#include <hwsched/binder_forwarding.h>

#include <new>

namespace hwsched::core {
namespace {

// The flags of the transaction whose callback runs on this thread (see
// AHwschedBinder_getTransactionFlags). Initial-exec: a plain load and store
// on every transaction, as the parcels' kept objects are.
__attribute__((tls_model("initial-exec"))) thread_local binder_flags_t tTransactionFlags = 0;

}  // namespace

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
                                      AParcel* reply, binder_flags_t flags) {
    // Kept and given back, so that a nested transaction's flags end with it.
    const binder_flags_t outer = tTransactionFlags;
    tTransactionFlags = flags;
    const binder_status_t status = mClass.onTransact(this, code, &request, reply);
    tTransactionFlags = outer;
    return status;
}

void LocalBinder::onLastStrongRef() { mClass.onDestroy(mUserData); }

}  // namespace hwsched::core

binder_flags_t AHwschedBinder_getTransactionFlags(void) {
    return hwsched::core::tTransactionFlags;
}
