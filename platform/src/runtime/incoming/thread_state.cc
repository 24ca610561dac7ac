/*
 * Runs a peer's transaction on a local binder under that peer's identity, counts it in the calling
 * thread's nesting depth while it runs, and reports its outcome to the observer.
 */
#include "runtime/incoming/thread_state.h"

#include "core/calling_identity.h"
#include "parcel/parcel.h"
#include "runtime/observer.h"
#include "runtime/runtime.h"

namespace hwsched::runtime {

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

// reply must not be null, whatever the flags say: it is dereferenced for the observer once
// transact() has returned.
binder_status_t Runtime::runTransaction(const std::shared_ptr<Peer>& peer, AIBinder* target,
                                        transaction_code_t code, AParcel& request, AParcel* reply,
                                        binder_flags_t flags) {
    core::ScopedCallingIdentity identity(callingIdentityOf(*peer));
    ThreadState& state = threadState();
    ++state.depth;
    const std::optional<ObserverClock::time_point> started = transactionStart(Direction::kIn);
    const binder_status_t status = target->transact(code, request, reply, flags);
    observeServed(peer->credentials(), *target, code, flags, request, *reply, started, status);
    --state.depth;
    return status;
}

}  // namespace hwsched::runtime
