// Our interface as a peer kind: the service role, on our runtime's thread
// pool, and a client through the interface's proxy.
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"
#include "ours_service.h"
#include "peer.h"
#include "support/role.h"

namespace hwsched::bench {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

namespace {

// The echo's own copy of a large query goes in 64-byte blocks, which the
// compiler makes vector moves. The C library's memcpy moves large sizes with
// a string-move instruction, and on some x86 processors that runs about
// twenty times slower when the destination lies 1 to 63 bytes past the
// source modulo 4 KiB; two strings of the same size that the allocator
// places back to back sit exactly 16 bytes apart modulo 4 KiB when that size
// is a multiple of 4 KiB. The reply string here is allocated right after the
// query, so in such runs a plain assignment put 20-35 us of the C library's
// copy into the 64 KiB round trip: the service's work, not the transport's,
// which is what the cases measure (the raw peer echoes its buffer without a
// copy at all).
constexpr size_t kBlockCopyFrom = 4096;
constexpr size_t kBlock = 64;

void Echo(const std::string& query, std::string* out) {
    const size_t size = query.size();
    if (size < kBlockCopyFrom) {
        *out = query;
        return;
    }
    out->resize(size);
    char* to = &(*out)[0];
    const char* from = query.data();
    size_t done = 0;
    for (; done + kBlock <= size; done += kBlock) std::memcpy(to + done, from + done, kBlock);
    std::memcpy(to + done, from + done, size - done);
}

}  // namespace

ndk::ScopedAStatus EchoSched::cur_time(int64_t, const std::string&, int32_t) {
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus EchoSched::get_sched_data(const std::string& query, std::string* out) {
    if (query == kStatsQuery) {
        *out = FormatStats({arrived_.load(std::memory_order_relaxed), AllocationCount()});
    } else {
        Echo(query, out);
    }
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus EchoSched::sched_msg(int32_t, const std::string&, int32_t) {
    arrived_.fetch_add(1, std::memory_order_relaxed);
    return ndk::ScopedAStatus::ok();
}

namespace {

// The service as its users write it: a plain assignment of the query, on
// whichever pool thread serves the call.
class PlainSched : public aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t, const std::string&, int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus get_sched_data(const std::string& in, std::string* out) override {
        if (in == kStatsQuery) {
            *out = FormatStats({0, AllocationCount()});
        } else {
            *out = in;
        }
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus sched_msg(int32_t, const std::string&, int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
};

// A pool of several threads, as a user's service has, whatever the case
// asks for.
constexpr uint32_t kPlainPoolThreads = 4;

// INSTANCE THREADS: registers service under INSTANCE and serves it with a
// pool of THREADS (at least min_threads).
int Serve(const std::vector<std::string>& args, const std::shared_ptr<ISchedAidlInterface>& service,
          uint32_t min_threads = 1) {
    if (args.size() != 2) return 2;
    auto threads = std::max(static_cast<uint32_t>(std::atoi(args[1].c_str())), min_threads);
    binder_exception_t added =
            AServiceManager_addService(service->asBinder().get(), args[0].c_str());
    if (added != EX_NONE) {
        std::fprintf(stderr, "bench: addService(%s) failed: %d\n", args[0].c_str(), added);
        return 1;
    }
    if (!ABinderProcess_setThreadPoolMaxThreadCount(threads > 0 ? threads : 1)) return 1;
    ABinderProcess_startThreadPool();
    EnableAllocationCounting(true);
    ServeUntilStopped();
}

}  // namespace

HWSCHED_TEST_ROLE(hwsched_service) {
    return Serve(args, ndk::SharedRefBase::make<EchoSched>());
}

HWSCHED_TEST_ROLE(hwsched_service_plain) {
    return Serve(args, ndk::SharedRefBase::make<PlainSched>(), kPlainPoolThreads);
}

// The same service on the socket path alone: it takes no shared memory, so
// every connection to it stays on its socket (the client's offer is
// declined in the hello).
HWSCHED_TEST_ROLE(hwsched_service_socket) {
    ::setenv("HWSCHED_TRANSPORT", "socket", 1);
    return Serve(args, ndk::SharedRefBase::make<EchoSched>());
}

namespace {

class OursClient : public EchoClient {
  public:
    explicit OursClient(std::shared_ptr<ISchedAidlInterface> sched) : sched_(std::move(sched)) {}

    bool Call(const std::string& payload) override {
        // A fresh result string per call, as a caller would write it.
        std::string answer;
        return sched_->get_sched_data(payload, &answer).isOk() && answer.size() == payload.size();
    }

    bool SendOneWay(const std::string& payload) override {
        return sched_->sched_msg(1, payload, 2).isOk();
    }

    std::optional<ServerStats> Stats() override {
        std::string answer;
        if (!sched_->get_sched_data(kStatsQuery, &answer).isOk()) return std::nullopt;
        return ParseStats(answer);
    }

  private:
    std::shared_ptr<ISchedAidlInterface> sched_;
};

}  // namespace

std::unique_ptr<EchoClient> ConnectOurs(const std::string& address) {
    ndk::SpAIBinder binder(AServiceManager_getService(address.c_str()));
    auto sched = ISchedAidlInterface::fromBinder(binder);
    if (sched == nullptr) return nullptr;
    return std::make_unique<OursClient>(std::move(sched));
}

namespace {

// Between processes our connections take shared memory.
const PeerRegistration peer(Peer{
        "ours",
        "hwsched_service",
        [](const std::string& tag) {
            return std::string(ISchedAidlInterface::descriptor) + "/bench-" + tag;
        },
        ConnectOurs,
        {32, 1024, 4096, 16384, 65536, kLargestPayload},
        true,
        kEveryGroup,
        nullptr,
});

// Ours on the socket path (as with HWSCHED_TRANSPORT=socket).
const PeerRegistration socket_peer(Peer{
        "socket",
        "hwsched_service_socket",
        [](const std::string& tag) {
            return std::string(ISchedAidlInterface::descriptor) + "/bench-socket-" + tag;
        },
        ConnectOurs,
        {32, 1024, 4096, 16384, 65536, kLargestPayload},
        true,
        kEveryGroup,
        nullptr,
});

// Ours as its users write it: the plainest service, with a pool of several
// threads.
const PeerRegistration plain_peer(Peer{
        "plain",
        "hwsched_service_plain",
        [](const std::string& tag) {
            return std::string(ISchedAidlInterface::descriptor) + "/bench-plain-" + tag;
        },
        ConnectOurs,
        kComparedSizes,
        false,
        kRoundTripGroup | kAllocsGroup | kPinnedGroups,
        nullptr,
});

}  // namespace
}  // namespace hwsched::bench
