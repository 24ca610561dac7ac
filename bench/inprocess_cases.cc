// Our interface without a process boundary: a plain call on the local
// implementation, one transaction through the dispatcher on a local binder,
// and the proxy's cached version and hash queries.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>

#include <atomic>

#include "alloc_counter.h"
#include "cases.h"
#include "latency.h"
#include "ours_service.h"
#include "peer.h"
#include "run_directories.h"

namespace hwsched::bench {
namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

// Calls over which the in-process cases count allocations, after timing.
constexpr int kCountedCalls = 1000;

// Runs fn kCountedCalls more times with counting on and reports the mean, so 2000 allocations over
// 1000 calls give 2. It comes after the timed loop, which keeps the counting out of the samples.
// What fn returns is ignored here; only the timed loop checks it.
template <typename Fn>
void ReportAllocations(benchmark::State& state, Fn&& fn) {
    EnableAllocationCounting(true);
    uint64_t before = AllocationCount();
    for (int i = 0; i < kCountedCalls; ++i) fn();
    uint64_t counted = AllocationCount() - before;
    EnableAllocationCounting(false);
    state.counters["allocs_client"] = static_cast<double>(counted) / kCountedCalls;
}

void LocalCall(benchmark::State& state) {
    auto service = ndk::SharedRefBase::make<EchoSched>();
    ndk::SpAIBinder binder = service->asBinder();
    std::shared_ptr<ISchedAidlInterface> sched = ISchedAidlInterface::fromBinder(binder);
    // The same pointer shows that calls go straight to the EchoSched object. With a proxy here,
    // the case would time parcels and dispatch instead of a plain virtual call.
    if (sched.get() != service.get()) {
        Fail(state, "fromBinder did not give the local implementation");
        return;
    }
    std::string payload(32, 'x');
    auto call = [&] {
        std::string answer;
        return sched->get_sched_data(payload, &answer).isOk() && answer.size() == payload.size();
    };
    TimeInBatches(state, call);
    ReportAllocations(state, call);
}

// One get_sched_data transaction on a local binder: prepare, write the
// query, transact, read the status header and the answer.
bool TransactOnce(AIBinder* binder, const std::string& payload) {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return false;
    if (AParcel_writeString(in, payload.data(), static_cast<int32_t>(payload.size())) !=
        STATUS_OK) {
        // The input parcel belongs to this function until AIBinder_transact takes it, so a failed
        // write must free it.
        AParcel_delete(in);
        return false;
    }
    AParcel* out = nullptr;
    binder_status_t status =
            AIBinder_transact(binder, ISchedAidlInterface::TRANSACTION_get_sched_data, &in, &out,
                              FLAG_PRIVATE_VENDOR);
    // Takes the reply before the status is checked, so that each return below frees it.
    ndk::ScopedAParcel reply(out);
    if (status != STATUS_OK) return false;
    AStatus* header = nullptr;
    if (AParcel_readStatusHeader(out, &header) != STATUS_OK) return false;
    // The status header comes first in the reply, so it has to be read before the answer.
    ndk::ScopedAStatus call_status(header);
    std::string answer;
    return call_status.isOk() && ndk::AParcel_readData(out, &answer) == STATUS_OK &&
           answer.size() == payload.size();
}

// Uses the same service and 32-byte payload as LocalCall, so the gap between the two cases is the
// cost of the parcels and the dispatch.
void InProcessTransaction(benchmark::State& state) {
    auto service = ndk::SharedRefBase::make<EchoSched>();
    ndk::SpAIBinder binder = service->asBinder();
    std::string payload(32, 'x');
    auto call = [&] { return TransactOnce(binder.get(), payload); };
    TimeInBatches(state, call);
    ReportAllocations(state, call);
}

// The proxy keeps the first answer; a later query makes no transaction. The
// proof: after timing, the service is killed, and the query still answers.
template <typename Query>
void CachedQuery(benchmark::State& state, Query&& query) {
    // The benchmark library may run this function several times per case while it looks for an
    // iteration count, and each run starts a service of its own. Version and Hash have the same
    // function type, so both cases share this counter and no name repeats: bench-cached-0, then
    // bench-cached-1.
    static std::atomic<int> instances{0};
    std::string instance = std::string(ISchedAidlInterface::descriptor) + "/bench-cached-" +
                           std::to_string(instances.fetch_add(1));
    auto service = StartPeer("hwsched_service", {instance, "1"});
    if (!service) {
        Fail(state, "service did not start");
        return;
    }
    ndk::SpAIBinder binder(AServiceManager_getService(instance.c_str()));
    std::shared_ptr<ISchedAidlInterface> sched = ISchedAidlInterface::fromBinder(binder);
    // This first query makes the transaction whose answer the proxy keeps, so the timed calls meet
    // only cached answers.
    if (sched == nullptr || !query(*sched)) {
        Fail(state, "first query failed");
        return;
    }
    TimeInBatches(state, [&] { return query(*sched); });
    ReportAllocations(state, [&] { return query(*sched); });
    service->kill();
    // Without this wait, a process that is still dying could answer the last query, and the proof
    // would mean nothing.
    if (!service->waitExit(kPeerTimeout)) {
        Fail(state, "service did not die");
        return;
    }
    state.counters["answered_after_service_died"] = query(*sched) ? 1 : 0;
}

bool Version(ISchedAidlInterface& sched) {
    int32_t version = 0;
    return sched.getInterfaceVersion(&version).isOk() && version == ISchedAidlInterface::version;
}

bool Hash(ISchedAidlInterface& sched) {
    std::string hash;
    return sched.getInterfaceHash(&hash).isOk() && hash == ISchedAidlInterface::hash;
}

}  // namespace

void RegisterInProcessCases() {
    RegisterCase("local_call/ours/32", LocalCall);
    RegisterCase("inproc_transact/ours/32", InProcessTransaction);
    RegisterCase("cached/ours/version", [](benchmark::State& s) { CachedQuery(s, Version); });
    RegisterCase("cached/ours/hash", [](benchmark::State& s) { CachedQuery(s, Hash); });
}

}  // namespace hwsched::bench
