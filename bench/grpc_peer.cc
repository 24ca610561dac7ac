// The peer that users would reach for instead: the same string-in,
// string-out call over gRPC on a Unix-domain socket, synchronous client and
// server; and the same on TCP loopback ("grpc_tcp"), the kind of address the
// bridge's link travels on.
#include <grpcpp/grpcpp.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "alloc_counter.h"
#include "echo.grpc.pb.h"
#include "peer.h"
#include "run_directories.h"
#include "support/role.h"

namespace hwsched::bench {
namespace {

using grpcpeer::Counts;
using grpcpeer::Echo;
using grpcpeer::Empty;
using grpcpeer::Text;

class GrpcEchoService final : public Echo::Service {
    grpc::Status Call(grpc::ServerContext*, const Text* request, Text* reply) override {
        reply->set_data(request->data());
        return grpc::Status::OK;
    }

    grpc::Status GetStats(grpc::ServerContext*, const Empty*, Counts* reply) override {
        reply->set_allocations(AllocationCount());
        return grpc::Status::OK;
    }
};

}  // namespace

// ADDRESS THREADS: a synchronous server with THREADS pollers at most, and
// never fewer than gRPC's default of two: with a single poller, the thread
// that runs a call is also the only one watching for the next, and a loaded
// host then shows gRPC's timer granularity rather than its speed.
HWSCHED_TEST_ROLE(grpc_server) {
    if (args.size() != 2) return 2;
    int threads = std::atoi(args[1].c_str());
    GrpcEchoService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(args[0], grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, std::max(threads, 2));
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) {
        std::fprintf(stderr, "bench: gRPC server did not start on %s\n", args[0].c_str());
        return 1;
    }
    EnableAllocationCounting(true);
    ServeUntilStopped();
}

namespace {

class GrpcClient : public EchoClient {
  public:
    explicit GrpcClient(const std::string& address) {
        grpc::ChannelArguments arguments;
        // A connection of its own for each client, as each raw client and
        // each of our calling threads has.
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        stub_ = Echo::NewStub(
                grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
    }

    bool Call(const std::string& payload) override {
        grpc::ClientContext context;
        Text request;
        request.set_data(payload);
        Text reply;
        return stub_->Call(&context, request, &reply).ok() && reply.data().size() == payload.size();
    }

    bool SendOneWay(const std::string&) override { return false; }

    std::optional<ServerStats> Stats() override {
        grpc::ClientContext context;
        Counts reply;
        if (!stub_->GetStats(&context, Empty(), &reply).ok()) return std::nullopt;
        return ServerStats{reply.arrived(), reply.allocations()};
    }

  private:
    std::unique_ptr<Echo::Stub> stub_;
};

const PeerRegistration peer(Peer{
        "grpc",
        "grpc_server",
        [](const std::string& tag) {
            return "unix:" + SocketDirectory() + "/grpc-" + tag + ".sock";
        },
        [](const std::string& address) -> std::unique_ptr<EchoClient> {
            return std::make_unique<GrpcClient>(address);
        },
        kComparedSizes,
        false,
        kEveryGroup,
        nullptr,
});

// A loopback port that was free a moment ago: the server binds it next.
std::string FreeLoopbackAddress(const std::string&) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return "127.0.0.1:" + std::to_string(port);
}

const PeerRegistration tcp_peer(Peer{
        "grpc_tcp",
        "grpc_server",
        FreeLoopbackAddress,
        [](const std::string& address) -> std::unique_ptr<EchoClient> {
            return std::make_unique<GrpcClient>(address);
        },
        {32, 65536},
        false,
        kRoundTripGroup,
        nullptr,
});

}  // namespace
}  // namespace hwsched::bench
