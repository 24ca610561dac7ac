// The floor: the raw Unix-socket server role and its client.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_counter.h"
#include "peer.h"
#include "raw_socket.h"
#include "run_directories.h"
#include "support/role.h"

namespace hwsched::bench {
namespace {

// Shared by the threads of all connections, so the count covers every client of this process.
// Relaxed order is enough because no other data is published through it.
std::atomic<uint64_t> arrived{0};

void Serve(UniqueFd fd) {
    RawConnection conn(std::move(fd));
    uint32_t header;
    const char* payload;
    while (conn.Receive(&header, &payload)) {
        // Must be tested before kOneWayBit: kStatsHeader has that bit set too, and would otherwise
        // be counted as a one-way frame, leaving the client waiting for an answer.
        if (header == kStatsHeader) {
            uint64_t stats[2] = {arrived.load(std::memory_order_relaxed), AllocationCount()};
            if (!conn.Send(sizeof stats, stats, sizeof stats)) return;
        } else if (header & kOneWayBit) {
            arrived.fetch_add(1, std::memory_order_relaxed);
        } else if (!conn.Send(header, payload, header)) {
            return;
        }
    }
}

}  // namespace

// ADDRESS THREADS. Serves each connection on a thread of its own, so that N
// clients meet N server threads, as our service meets them with a pool of N.
HWSCHED_TEST_ROLE(raw_server) {
    if (args.size() != 2) return 2;
    UniqueFd listener = ListenUnix(args[0]);
    if (!listener.valid()) {
        std::perror("bench: raw listen");
        return 1;
    }
    EnableAllocationCounting(true);
    // Returns at once, since accepting runs on a detached thread; the next call is what keeps the
    // role running.
    ServeEachConnection(std::move(listener), Serve);
    ServeUntilStopped();
}

namespace {

class RawClient : public EchoClient {
  public:
    explicit RawClient(UniqueFd fd) : conn_(std::move(fd)) {}

    // Checks the length of the echo, not its bytes. A payload above kMaxRawFrame makes the server
    // drop the connection, so the call fails.
    bool Call(const std::string& payload) override {
        auto size = static_cast<uint32_t>(payload.size());
        uint32_t header;
        const char* answer;
        return conn_.Send(size, payload.data(), size) && conn_.Receive(&header, &answer) &&
               header == size;
    }

    // True means that the socket took the bytes, not that the server has counted them. A later
    // Stats() on this client does include them, because one server thread reads a connection's
    // frames in order.
    bool SendOneWay(const std::string& payload) override {
        auto size = static_cast<uint32_t>(payload.size());
        return conn_.Send(size | kOneWayBit, payload.data(), size);
    }

    std::optional<ServerStats> Stats() override {
        uint32_t header;
        const char* answer;
        // The answer comes as an ordinary frame whose header is its size, 16 bytes for two
        // counters.
        if (!conn_.Send(kStatsHeader, nullptr, 0) || !conn_.Receive(&header, &answer) ||
            header != 2 * sizeof(uint64_t)) {
            return std::nullopt;
        }
        uint64_t stats[2];
        // Copied because the payload starts 4 bytes into the frame, with no promise of alignment
        // for uint64_t.
        std::memcpy(stats, answer, sizeof stats);
        return ServerStats{stats[0], stats[1]};
    }

  private:
    RawConnection conn_;
};

const PeerRegistration peer(Peer{
        "raw",
        "raw_server",
        [](const std::string& tag) { return SocketDirectory() + "/raw-" + tag + ".sock"; },
        [](const std::string& address) -> std::unique_ptr<EchoClient> {
            UniqueFd fd = ConnectUnix(address);
            if (!fd.valid()) return nullptr;
            return std::make_unique<RawClient>(std::move(fd));
        },
        {32, 1024, 4096, 16384, 65536, kLargestPayload},
        true,
        kEveryGroup,
        nullptr,
});

}  // namespace
}  // namespace hwsched::bench
