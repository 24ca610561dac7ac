// Cap'n Proto RPC over a Unix-domain socket as a peer kind: the schema's
// call takes the payload as Data and the server sets it on its results (one
// copy each way into the message, besides the socket's). Its event loop
// runs on one thread on either side, as Cap'n Proto's EzRpc gives it.
#include <capnp/ez-rpc.h>
#include <kj/async.h>
#include <kj/exception.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "alloc_counter.h"
#include "echo.capnp.h"
#include "peer.h"
#include "run_directories.h"
#include "support/role.h"

namespace hwsched::bench {
namespace {

class EchoImpl final : public EchoRpc::Server {
  protected:
    kj::Promise<void> call(CallContext context) override {
        context.getResults().setData(context.getParams().getData());
        return kj::READY_NOW;
    }

    kj::Promise<void> stats(StatsContext context) override {
        auto results = context.getResults();
        results.setArrived(0);
        results.setAllocations(AllocationCount());
        return kj::READY_NOW;
    }
};

}  // namespace

// ADDRESS THREADS: one event loop (THREADS is not Cap'n Proto's way).
HWSCHED_TEST_ROLE(capnp_server) {
    if (args.size() != 2) return 2;
    std::atomic<int> state{0};  // 1 listening, -1 failed
    std::thread([&state, address = args[0]] {
        try {
            capnp::EzRpcServer server(kj::heap<EchoImpl>(), "unix:" + address);
            auto& scope = server.getWaitScope();
            server.getPort().wait(scope);
            state.store(1);
            kj::NEVER_DONE.wait(scope);
        } catch (const kj::Exception& e) {
            std::fprintf(stderr, "bench: capnp server: %s\n", e.getDescription().cStr());
            state.store(-1);
        }
    }).detach();
    while (state.load() == 0) std::this_thread::yield();
    if (state.load() < 0) return 1;
    EnableAllocationCounting(true);
    ServeUntilStopped();
}

namespace {

class CapnpClient : public EchoClient {
  public:
    explicit CapnpClient(const std::string& path)
        : rpc_("unix:" + path), echo_(rpc_.getMain<EchoRpc>()) {}
    // Cap'n Proto's destructors may throw; ours may not, and nothing here
    // would catch it.
    ~CapnpClient() noexcept override {}

    bool Call(const std::string& payload) override {
        try {
            auto request = echo_.callRequest();
            request.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(payload.data()),
                                         payload.size()));
            auto response = request.send().wait(rpc_.getWaitScope());
            return response.getData().size() == payload.size();
        } catch (const kj::Exception&) {
            return false;
        }
    }

    bool SendOneWay(const std::string&) override { return false; }

    std::optional<ServerStats> Stats() override {
        try {
            auto response = echo_.statsRequest().send().wait(rpc_.getWaitScope());
            return ServerStats{response.getArrived(), response.getAllocations()};
        } catch (const kj::Exception&) {
            return std::nullopt;
        }
    }

  private:
    // Declared first, so that the capability goes before the connection.
    capnp::EzRpcClient rpc_;
    EchoRpc::Client echo_;
};

const PeerRegistration peer(Peer{
        "capnp",
        "capnp_server",
        [](const std::string& tag) { return SocketDirectory() + "/capnp-" + tag + ".sock"; },
        [](const std::string& address) -> std::unique_ptr<EchoClient> {
            try {
                return std::make_unique<CapnpClient>(address);
            } catch (const kj::Exception&) {
                return nullptr;
            }
        },
        kComparedSizes,
        false,
        kPinnedGroups,
        nullptr,
});

}  // namespace
}  // namespace hwsched::bench
