#include "core/calling_identity.h"

#include <unistd.h>

namespace hwsched::core {

namespace {
// The identity of the transaction that this thread runs for a peer, or null.
thread_local const CallingIdentity* tCurrent = nullptr;
}  // namespace

CallingIdentity callingIdentity() {
    if (tCurrent != nullptr) return *tCurrent;
    return CallingIdentity{::getuid(), ::getpid()};
}

ScopedCallingIdentity::ScopedCallingIdentity(CallingIdentity identity)
    : mPrevious(tCurrent), mIdentity(identity) {
    tCurrent = &mIdentity;
}

ScopedCallingIdentity::~ScopedCallingIdentity() { tCurrent = mPrevious; }

}  // namespace hwsched::core
