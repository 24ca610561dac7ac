/*
 * A test-only stand-in for the platform calls that the proxy makes, so that
 * the paths only a broken platform produces can be shown in one process.
 *
 * The shim's definitions of AIBinder_prepareTransaction, AIBinder_transact and
 * the AParcel_write* calls live in the test executable, so they come first in
 * symbol lookup and the interface library's calls reach them. Unarmed, each
 * forwards to the platform. Armed, it fails the chosen call, or answers a
 * transaction itself: the request is kept for the test to read, nothing is
 * sent, and the reply is whatever the test wrote.
 *
 * Arm and read it from the test thread only, while no other thread is making
 * calls through it.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <functional>

namespace hwsched_test {

struct ScriptedTransaction {
    binder_status_t transportStatus = STATUS_OK;
    /* Fills the reply of a two-way call; not called for other statuses. */
    std::function<void(AParcel* reply)> writeReply;
};

struct RecordedTransaction {
    int count = 0;
    transaction_code_t code = 0;
    binder_flags_t flags = 0;
    /* The last request, positioned where the caller's first value starts. */
    ndk::ScopedAParcel request;
};

class PlatformFaultShim {
  public:
    /* Arms the shim; disarms it again on destruction. */
    PlatformFaultShim();
    ~PlatformFaultShim();
    PlatformFaultShim(const PlatformFaultShim&) = delete;
    PlatformFaultShim& operator=(const PlatformFaultShim&) = delete;

    /* Clears every armed failure, the script and the counts. */
    void reset();

    void failPrepare(binder_status_t status);
    /* Fails the n-th AParcel_write* call from now on (1 is the next one). */
    void failWrite(int n, binder_status_t status);
    /* Every transaction is answered by the script instead of being sent. */
    void scriptTransactions(ScriptedTransaction script);

    int prepareCount() const;
    int writeCount() const;
    RecordedTransaction& transactions();
};

}  // namespace hwsched_test
