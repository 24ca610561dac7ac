// iceoryx request/response as a peer kind, in two forms: "iceoryx", whose
// client and server busy-poll their queues, and "iceoryx_ws", whose both
// sides block in a WaitSet. The client loans a request chunk and copies the
// payload into it; the server loans a response chunk and copies the request
// into it; the client copies the response out into a string it keeps: three
// passes over the payload. One-way ("iceoryx" only) is a publisher whose
// every message reaches the server's subscriber (the publisher waits for a
// full queue instead of dropping), counted there. RouDi, the daemon every
// iceoryx process registers with, is started by the suite for the run.
#include <grp.h>
#include <unistd.h>

#include <iceoryx_posh/mepoo/chunk_header.hpp>
#include <iceoryx_posh/popo/untyped_client.hpp>
#include <iceoryx_posh/popo/untyped_publisher.hpp>
#include <iceoryx_posh/popo/untyped_server.hpp>
#include <iceoryx_posh/popo/untyped_subscriber.hpp>
#include <iceoryx_posh/popo/wait_set.hpp>
#include <iceoryx_posh/runtime/posh_runtime.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "daemons.h"
#include "peer.h"
#include "run_directories.h"
#include "support/role.h"

namespace hwsched::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> arrived{0};

// A busy-polling side that has seen nothing for this long naps between
// looks, so that an idle server does not hold a CPU through the other
// peers' cases; a caller in a loop keeps it spinning.
constexpr auto kIdleAfter = std::chrono::milliseconds(20);
constexpr auto kNap = std::chrono::microseconds(500);

// Each process's runtime name, which iceoryx also gives a socket of its own
// in /tmp: the suite's pid first, so that the suite can remove what a
// killed process leaves there.
constexpr char kNamePrefix[] = "hwsched-bench-";

void InitRuntime(const char* side, pid_t suite) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d-%s-%d", kNamePrefix, static_cast<int>(suite), side,
                  static_cast<int>(::getpid()));
    iox::runtime::PoshRuntime::initRuntime(
            iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name, std::strlen(name)));
}

// ADDRESS is the second word of the services' descriptions.
iox::capro::ServiceDescription Service(const std::string& address, const char* what) {
    return {"hwschedbench",
            iox::capro::IdString_t(iox::cxx::TruncateToCapacity, address.c_str(), address.size()),
            iox::capro::IdString_t(iox::cxx::TruncateToCapacity, what, std::strlen(what))};
}

uint32_t PayloadSize(const void* payload) {
    return iox::mepoo::ChunkHeader::fromUserPayload(payload)->userPayloadSize();
}

// Answers one request: the echo, or the counts for kStatsQuery.
void Answer(iox::popo::UntypedServer& server, const void* request) {
    const uint32_t size = PayloadSize(request);
    std::string stats;
    const void* from = request;
    uint32_t answer_size = size;
    if (size == sizeof kStatsQuery - 1 && std::memcmp(request, kStatsQuery, size) == 0) {
        stats = FormatStats({arrived.load(std::memory_order_relaxed), AllocationCount()});
        from = stats.data();
        answer_size = static_cast<uint32_t>(stats.size());
    }
    server.loan(iox::popo::RequestHeader::fromPayload(request), answer_size, alignof(uint64_t))
            .and_then([&](void* response) {
                std::memcpy(response, from, answer_size);
                (void)server.send(response);
            });
    server.releaseRequest(request);
}

void ServeBusy(iox::popo::UntypedServer* server) {
    auto last = Clock::now();
    for (;;) {
        auto taken = server->take();
        if (!taken.has_error()) {
            Answer(*server, taken.value());
            last = Clock::now();
        } else if (Clock::now() - last > kIdleAfter) {
            std::this_thread::sleep_for(kNap);
        }
    }
}

void ServeWaitSet(iox::popo::UntypedServer* server) {
    iox::popo::WaitSet<> waitset;
    if (waitset.attachState(*server, iox::popo::ServerState::HAS_REQUEST).has_error()) {
        std::fprintf(stderr, "bench: iceoryx server: cannot attach to the WaitSet\n");
        std::_Exit(1);
    }
    for (;;) {
        (void)waitset.wait();
        for (auto taken = server->take(); !taken.has_error(); taken = server->take()) {
            Answer(*server, taken.value());
        }
    }
}

void CountOneWay(iox::popo::UntypedSubscriber* subscriber) {
    auto last = Clock::now();
    for (;;) {
        auto taken = subscriber->take();
        if (!taken.has_error()) {
            arrived.fetch_add(1, std::memory_order_relaxed);
            subscriber->release(taken.value());
            last = Clock::now();
        } else if (Clock::now() - last > kIdleAfter) {
            std::this_thread::sleep_for(kNap);
        }
    }
}

// ADDRESS THREADS: one server (iceoryx serves a port from one thread), and
// the one-way subscriber beside it.
int Serve(const std::vector<std::string>& args, bool waitset) {
    if (args.size() != 2) return 2;
    InitRuntime("server", ::getppid());
    iox::popo::UntypedServer server(Service(args[0], "echo"));
    iox::popo::SubscriberOptions options;
    options.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
    iox::popo::UntypedSubscriber subscriber(Service(args[0], "oneway"), options);
    EnableAllocationCounting(true);
    std::thread(waitset ? ServeWaitSet : ServeBusy, &server).detach();
    std::thread(CountOneWay, &subscriber).detach();
    ServeUntilStopped();
}

}  // namespace

HWSCHED_TEST_ROLE(iceoryx_server) {
    return Serve(args, false);
}
HWSCHED_TEST_ROLE(iceoryx_ws_server) {
    return Serve(args, true);
}

namespace {

// Waits, within kPeerTimeout, for ready() (discovery goes through RouDi).
template <typename Ready>
bool WaitFor(Ready ready) {
    const auto deadline = Clock::now() + kPeerTimeout;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class IceoryxClient : public EchoClient {
  public:
    IceoryxClient(const std::string& address, bool waitset)
        : address_(address), client_(Service(address, "echo")) {
        if (waitset) {
            waitset_.emplace();
            if (waitset_->attachState(client_, iox::popo::ClientState::HAS_RESPONSE).has_error()) {
                waitset_.reset();
                failed_ = true;
            }
        }
    }

    bool Connected() {
        return !failed_ && WaitFor([&] {
            return client_.getConnectionState() == iox::ConnectionState::CONNECTED;
        });
    }

    bool Call(const std::string& payload) override {
        return Exchange(payload) && answer_.size() == payload.size();
    }

    bool SendOneWay(const std::string& payload) override {
        if (!publisher_) {
            iox::popo::PublisherOptions options;
            options.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
            publisher_.emplace(Service(address_, "oneway"), options);
            if (!WaitFor([&] { return publisher_->hasSubscribers(); })) return false;
        }
        auto loaned = publisher_->loan(static_cast<uint32_t>(payload.size()));
        if (loaned.has_error()) return false;
        std::memcpy(loaned.value(), payload.data(), payload.size());
        publisher_->publish(loaned.value());
        return true;
    }

    std::optional<ServerStats> Stats() override {
        if (!Exchange(kStatsQuery)) return std::nullopt;
        return ParseStats(answer_);
    }

  private:
    // Sends request and takes its answer into answer_, within kPeerTimeout.
    bool Exchange(const std::string& request) {
        auto loaned = client_.loan(static_cast<uint32_t>(request.size()), alignof(uint64_t));
        if (loaned.has_error()) return false;
        std::memcpy(loaned.value(), request.data(), request.size());
        if (client_.send(loaned.value()).has_error()) return false;
        const auto deadline = Clock::now() + kPeerTimeout;
        for (;;) {
            auto taken = client_.take();
            if (!taken.has_error()) {
                const void* response = taken.value();
                answer_.assign(static_cast<const char*>(response), PayloadSize(response));
                client_.releaseResponse(response);
                return true;
            }
            if (waitset_) {
                (void)waitset_->timedWait(iox::units::Duration::fromSeconds(1));
            }
            if (Clock::now() > deadline) return false;
        }
    }

    std::string address_;
    iox::popo::UntypedClient client_;
    std::optional<iox::popo::WaitSet<>> waitset_;
    std::optional<iox::popo::UntypedPublisher> publisher_;
    std::string answer_;
    bool failed_ = false;
};

pid_t RouDi() {
    // Stopped with SIGKILL: on SIGTERM RouDi ends every process still
    // registered with it, this suite among them. What it leaves: its shared
    // memory (the management segment and the data segment named after the
    // user's group), its sockets and locks in /tmp, and those of this run's
    // servers, killed as they are (the suite's own go when it exits).
    const group* g = ::getgrgid(::getegid());
    std::vector<std::string> leftovers = {
            "/dev/shm/iceoryx_mgmt", "/tmp/roudi", "/tmp/roudi.lock", "/tmp/iox-unique-roudi.lock",
            "/tmp/" + std::string(kNamePrefix) + std::to_string(::getpid()) + "-server-*"};
    if (g != nullptr) leftovers.push_back("/dev/shm/" + std::string(g->gr_name));
    // Monitoring off: on a loaded machine a peer that misses its heartbeats
    // would be taken for dead.
    return StartDaemon("roudi", {{"iox-roudi", "--monitoring-mode", "off", "--log-level", "info"},
                                 "RouDi is ready for clients",
                                 SIGKILL,
                                 leftovers});
}

std::unique_ptr<EchoClient> Connect(const std::string& address, bool waitset) {
    static const bool initialised = (InitRuntime("client", ::getpid()), true);
    (void)initialised;
    auto client = std::make_unique<IceoryxClient>(address, waitset);
    if (!client->Connected()) return nullptr;
    return client;
}

const PeerRegistration busy_peer(Peer{
        "iceoryx",
        "iceoryx_server",
        [](const std::string& tag) { return "busy-" + tag; },
        [](const std::string& address) { return Connect(address, false); },
        kComparedSizes,
        true,
        kTwoCpuGroup,
        RouDi,
});

const PeerRegistration waitset_peer(Peer{
        "iceoryx_ws",
        "iceoryx_ws_server",
        [](const std::string& tag) { return "waitset-" + tag; },
        [](const std::string& address) { return Connect(address, true); },
        kComparedSizes,
        false,
        kPinnedGroups,
        RouDi,
});

}  // namespace
}  // namespace hwsched::bench
