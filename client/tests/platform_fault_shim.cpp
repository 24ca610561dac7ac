/*
 * Each interposed entry point looks up the platform's own function once through dlsym, then
 * forwards the call, fails it or answers it from the script. PlatformFaultShim has no data
 * members: its methods and the C entry points meet in one process-wide ShimState behind one mutex,
 * so two shims alive at once would overwrite each other's settings. A prepare notes where the
 * caller's first value will start, and the following transact rewinds the kept request to that
 * position, so the two must come as a pair.
 */
#include "platform_fault_shim.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace hwsched_test {
namespace {

struct ShimState {
    std::mutex mutex;
    bool armed = false;
    std::optional<binder_status_t> prepareFailure;
    int prepares = 0;
    int writes = 0;
    // A position in the running count of writes, not a distance from now. Zero means no write
    // fails, which works because takeWrite increments the count first, so the first write is
    // number 1.
    int failingWrite = 0;
    binder_status_t writeFailure = STATUS_OK;
    std::optional<ScriptedTransaction> script;
    // Overwritten by each successful armed prepare, so overlapping calls share the latest value.
    int32_t requestStart = 0;
    RecordedTransaction recorded;
};

ShimState& state() {
    static ShimState* s = new ShimState;  // never destroyed: platform threads may outlive tests
    return *s;
}

/* Set while the shim itself builds a reply, so that its own writes pass. */
thread_local bool insideShim = false;

template <typename Fn>
Fn realCall(const char* name) {
    // RTLD_NEXT starts the search after the object that holds this code. A plain lookup could find
    // the shim's own definition again and recurse without end.
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr) {
        fprintf(stderr, "platform fault shim: %s not found in the platform\n", name);
        abort();
    }
    return reinterpret_cast<Fn>(fn);
}

/* Only the calls of the code under test are counted and failed; the platform
 * may call its own entry points on the way, and those pass through. */
bool fromPlatform(void* returnAddress, void* platformFunction) {
    Dl_info caller{};
    Dl_info platform{};
    if (dladdr(returnAddress, &caller) == 0 || dladdr(platformFunction, &platform) == 0) {
        return false;
    }
    return caller.dli_fbase == platform.dli_fbase;
}

/* The status that an armed write returns, or nullopt to forward it. */
std::optional<binder_status_t> takeWrite(void* returnAddress, void* platformFunction) {
    // This test must come before the lock: transact runs the reply script with the mutex held, and
    // the script's writes arrive here on the same thread.
    if (insideShim || fromPlatform(returnAddress, platformFunction)) return std::nullopt;
    ShimState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.armed) return std::nullopt;
    ++s.writes;
    if (s.failingWrite != 0 && s.writes == s.failingWrite) return s.writeFailure;
    return std::nullopt;
}

}  // namespace

PlatformFaultShim::PlatformFaultShim() {
    // reset() takes the same non-recursive mutex, so it has to finish before the lock below is
    // taken.
    reset();
    std::lock_guard<std::mutex> lock(state().mutex);
    state().armed = true;
}

// Leaves the shim armed. writeFailure keeps its old value, which is not read while failingWrite is
// 0.
void PlatformFaultShim::reset() {
    ShimState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.prepareFailure.reset();
    s.prepares = 0;
    s.writes = 0;
    s.failingWrite = 0;
    s.script.reset();
    s.recorded.count = 0;
    s.recorded.request.set(nullptr);
}

PlatformFaultShim::~PlatformFaultShim() {
    ShimState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
    s.script.reset();
    // The state outlives the shim, so the last request's parcel has to be released here.
    s.recorded.request.set(nullptr);
}

void PlatformFaultShim::failPrepare(binder_status_t status) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Stays in force for every later armed prepare until reset(), unlike failWrite, which hits a
    // single write.
    state().prepareFailure = status;
}

void PlatformFaultShim::failWrite(int n, binder_status_t status) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // With 3 writes already counted, failWrite(2, ...) stores 5, so the fourth write passes and
    // the fifth fails.
    state().failingWrite = state().writes + n;
    state().writeFailure = status;
}

void PlatformFaultShim::scriptTransactions(ScriptedTransaction script) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().script = std::move(script);
}

int PlatformFaultShim::prepareCount() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().prepares;
}

int PlatformFaultShim::writeCount() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().writes;
}

// Returned without the lock; the next scripted transaction or reset() changes what the reference
// shows.
RecordedTransaction& PlatformFaultShim::transactions() { return state().recorded; }

}  // namespace hwsched_test

using hwsched_test::realCall;
using hwsched_test::state;

extern "C" {

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    using Fn = binder_status_t (*)(AIBinder*, AParcel**);
    static const Fn real = realCall<Fn>("AIBinder_prepareTransaction");
    if (hwsched_test::fromPlatform(__builtin_return_address(0), reinterpret_cast<void*>(real))) {
        return real(binder, in);
    }
    hwsched_test::ShimState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.armed) {
        lock.unlock();
        return real(binder, in);
    }
    ++s.prepares;
    if (s.prepareFailure) return *s.prepareFailure;
    binder_status_t ret = real(binder, in);
    if (ret == STATUS_OK) s.requestStart = AParcel_getDataPosition(*in);
    return ret;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    using Fn = binder_status_t (*)(AIBinder*, transaction_code_t, AParcel**, AParcel**,
                                   binder_flags_t);
    static const Fn real = realCall<Fn>("AIBinder_transact");
    if (hwsched_test::fromPlatform(__builtin_return_address(0), reinterpret_cast<void*>(real))) {
        return real(binder, code, in, out, flags);
    }
    hwsched_test::ShimState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.armed || !s.script) {
        // Forwarding happens unlocked, since a local binder can run service code on this thread
        // that enters the shim again.
        lock.unlock();
        return real(binder, code, in, out, flags);
    }
    // Answered here, as the platform promises: the request is consumed on
    // every path and a two-way reply is left only on success.
    ++s.recorded.count;
    s.recorded.code = code;
    s.recorded.flags = flags;
    // The record takes ownership and frees the previous request; the caller's pointer is then
    // nulled so that the parcel has one owner.
    s.recorded.request.set(*in);
    *in = nullptr;
    AParcel_setDataPosition(s.recorded.request.get(), s.requestStart);
    const hwsched_test::ScriptedTransaction& script = *s.script;
    if (script.transportStatus == STATUS_OK && (flags & FLAG_ONEWAY) == 0) {
        AParcel* reply = AParcel_create();
        hwsched_test::insideShim = true;
        // Runs under the mutex, so a script must not call the shim's locking methods. Without a
        // writeReply the reply stays empty, and the caller's first read runs out of data.
        if (script.writeReply) script.writeReply(reply);
        hwsched_test::insideShim = false;
        AParcel_setDataPosition(reply, 0);
        *out = reply;
    }
    return script.transportStatus;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    using Fn = binder_status_t (*)(AParcel*, int32_t);
    static const Fn real = realCall<Fn>("AParcel_writeInt32");
    // The return address has to be taken here; inside takeWrite it would point back into the shim.
    auto failure = hwsched_test::takeWrite(__builtin_return_address(0), reinterpret_cast<void*>(real));
    return failure ? *failure : real(parcel, value);
}

binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    using Fn = binder_status_t (*)(AParcel*, int64_t);
    static const Fn real = realCall<Fn>("AParcel_writeInt64");
    auto failure = hwsched_test::takeWrite(__builtin_return_address(0), reinterpret_cast<void*>(real));
    return failure ? *failure : real(parcel, value);
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    using Fn = binder_status_t (*)(AParcel*, const char*, int32_t);
    static const Fn real = realCall<Fn>("AParcel_writeString");
    auto failure = hwsched_test::takeWrite(__builtin_return_address(0), reinterpret_cast<void*>(real));
    return failure ? *failure : real(parcel, string, length);
}

}  // extern "C"
