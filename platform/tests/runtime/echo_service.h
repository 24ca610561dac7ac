// A small service class for the runtime's cross-process tests, and helpers
// for the calls the tests make on it.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <string>

#include "support/wait.h"

namespace hwsched::runtime::testing {

inline constexpr const char* kEchoInstance = "hwsched.test.IEcho/default";

enum EchoCode : transaction_code_t {
    // (int32 n, string s) -> (int32 n + 1, string s)
    kEcho = FIRST_CALL_TRANSACTION,
    // () -> (int32 uid, int32 pid) of the caller
    kWhoCalls,
    // one-way (int32 sender, int32 sequence): recorded in arrival order
    kRecord,
    // () -> (int32 count, int32 in order: 1 when every sender's sequence
    // numbers arrived increasing)
    kRecords,
    // (binder callback, int32 n) -> (int32 answer of callback's kEcho(n))
    kCallBack,
    // (binder b) -> keeps b
    kHold,
    // () -> drops what kHold kept
    kDrop,
    // () -> calls the held binder's kEcho(n) with the int32 given, and answers
    kCallHeld,
    // (binder b) -> (binder b)
    kPassBack,
    // () -> a new object of this class, made by the service
    kMakeObject,
    // () -> blocks until the process ends; reports "blocked" first
    kBlock,
    // (int32 n) -> (int32 1 when n callers were inside at once within the
    // bound, else 0)
    kRendezvous,
    // (int32 n) -> waits (bounded) until n kRecord ran, then as kRecords
    kRecordsAfter,
    // (int32 n) -> a thread of the service's own (not serving any call)
    // calls the held binder's kEcho(n); its answer
    kCallHeldFromOwnThread,
    // (binder other, int32 n) -> n == 0: (int32 0); else calls other's
    // kRecurse(this object, n - 1) and answers its answer + 1, or fails with
    // its status
    kRecurse,
    // (binder callback, string s) -> calls callback's kEcho(0, s) and answers
    // (binder callback, string of its answer)
    kBounce,
    // (int32 n) -> sends the held binder a one-way kRecord(0, n); answers
    // (int32 1) once it is sent
    kRecordToHeld,
};

// The class, defined once per process. Its objects answer the codes above.
const AIBinder_Class* echoClass();

// A new local echo object. Its destroy callback counts in destroyed().
ndk::SpAIBinder makeEcho();
hwsched::testing::Counter& destroyed();

// Calls kEcho on binder; the answer's n, or the failing status in *status.
int32_t callEcho(AIBinder* binder, int32_t n, binder_status_t* status,
                 std::string* text = nullptr);

// A transaction with a parcel filled by write; the reply in *reply.
template <typename Write>
binder_status_t call(AIBinder* binder, transaction_code_t code, Write write,
                     ndk::ScopedAParcel* reply, binder_flags_t flags = 0) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    status = write(in);
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, code, &in, &out, flags);
    reply->set(out);
    return status;
}

}  // namespace hwsched::runtime::testing
