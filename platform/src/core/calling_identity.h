/*
 * Who is calling: the uid and pid that AIBinder_getCallingUid/Pid report on
 * this thread.
 *
 * Outside a transaction from another process these are the process's own.
 * The runtime sets the sender's identity with a ScopedCallingIdentity around
 * each transaction that it runs for a peer; the previous identity comes back
 * when the scope ends, so nested transactions restore correctly. A local
 * transaction leaves the identity as it is (it is still the same caller).
 */
#pragma once

#include <sys/types.h>

namespace hwsched::core {

struct CallingIdentity {
    uid_t uid;
    pid_t pid;
};

// The identity that this thread's current transaction came from.
CallingIdentity callingIdentity();

class ScopedCallingIdentity {
  public:
    explicit ScopedCallingIdentity(CallingIdentity identity);
    ~ScopedCallingIdentity();
    ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
    ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

  private:
    const CallingIdentity* mPrevious;
    CallingIdentity mIdentity;
};

}  // namespace hwsched::core
