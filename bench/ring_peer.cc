// The machine's floor for shared memory: a bare ping-pong between two
// processes on our own ring code (platform/src/transport/shm), with nothing
// of the runtime around it. The client connects to the server's Unix socket
// only to be handed the shared region (the server makes it, one per
// connection); then each frame, a 4-byte length and the payload, goes
// through ring 0 to the server, which copies it out and pushes it back
// through ring 1. Four passes over the payload a round trip: into the ring,
// out of it into the server's buffer, into the other ring, out of it into
// the client's buffer. A reader spins as the runtime's callers do, then
// sleeps on the ring's futex; a writer wakes a sleeping reader.
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peer.h"
#include "raw_socket.h"
#include "run_directories.h"
#include "support/role.h"
#include "transport/shm/ring.h"
#include "transport/shm/shared_region.h"
#include "transport/shm/waiting.h"

namespace hwsched::bench {
namespace {

using transport::shm::kReaderSleeping;
using transport::shm::RingReader;
using transport::shm::RingVerdict;
using transport::shm::RingWriter;
using transport::shm::SharedRegion;

// How long a reader waits for a frame's next bytes before it gives up on
// the peer (the server's wait for the next call is unbounded, in slices of
// this).
using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kFrameWait = kPeerTimeout;
constexpr std::chrono::nanoseconds kIdleSlice = std::chrono::seconds(1);

// The two ends of one connection's rings, on one side.
struct RingPair {
    SharedRegion region;
    RingWriter writer;
    RingReader reader;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(sizeof(uint32_t) + kMaxRawFrame);

    // The connector writes ring 0 and reads ring 1; the acceptor the other
    // way round.
    RingPair(SharedRegion r, bool connector)
        : region(std::move(r)),
          writer(&region.control()->rings[connector ? 0 : 1], region.ringData(connector ? 0 : 1)),
          reader(&region.control()->rings[connector ? 1 : 0], region.ringData(connector ? 1 : 0)) {}

    bool Send(const uint8_t* data, uint32_t size) {
        uint32_t header = size;
        const iovec iov[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(data), size}};
        const size_t total = sizeof header + size;
        size_t offset = 0;
        const Clock::time_point deadline = Clock::now() + kFrameWait;
        while (offset < total) {
            const size_t before = offset;
            if (writer.push(iov, 2, &offset, total, 0) != RingVerdict::kOk) return false;
            if (offset != before) {
                if (writer.readerState() == kReaderSleeping) writer.wakeSleepingReader();
                continue;
            }
            // A wait may end early (a wake-up meant for nobody); look again
            // until the deadline.
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            (void)writer.waitForRoom(total - offset, left);
        }
        return true;
    }

    // The next frame into buffer, its size in *size. The rest of a frame
    // comes within kFrameWait; so does its start, unless idle (a server
    // waiting for the next call, which waits on in slices).
    bool Receive(uint32_t* size, bool idle) {
        size_t have = 0;
        Clock::time_point deadline = Clock::now() + kFrameWait;
        for (;;) {
            if (have >= sizeof(uint32_t)) {
                std::memcpy(size, buffer.data(), sizeof *size);
                if (*size > kMaxRawFrame) return false;
                if (have == sizeof(uint32_t) + *size) return true;
                if (have > sizeof(uint32_t) + *size) return false;  // one frame at a time
            }
            size_t count = 0;
            bool descriptor = false;
            if (reader.pop(buffer.data() + have, buffer.size() - have, &count, &descriptor) !=
                RingVerdict::kOk) {
                return false;
            }
            have += count;
            if (count > 0) continue;
            if (idle && have == 0) {
                // Waiting for the next call, for as long as it takes.
                (void)reader.waitForBytes(kIdleSlice, transport::shm::kReplySpin);
                deadline = Clock::now() + kFrameWait;
                continue;
            }
            // As in Send: a wait that ends early is followed by another.
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            (void)reader.waitForBytes(left, transport::shm::kReplySpin);
        }
    }
};

// One byte, with room for one descriptor beside it.
struct FdMessage {
    char byte = 'R';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

bool SendFd(int socket, int fd) {
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &m.msg, MSG_NOSIGNAL) == 1;
}

UniqueFd ReceiveFd(int socket) {
    FdMessage m;
    if (::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC) != 1) return {};
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int))) {
        return {};
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return UniqueFd(fd);
}

void Serve(UniqueFd conn) {
    UniqueFd peer_fd;
    auto region = SharedRegion::create(&peer_fd);
    if (!region.ok() || !SendFd(conn.get(), peer_fd.get())) return;
    RingPair rings(region.take(), false);
    uint32_t size = 0;
    while (rings.Receive(&size, true)) {
        if (!rings.Send(rings.buffer.data() + sizeof size, size)) return;
    }
}

}  // namespace

// ADDRESS THREADS: hands each connection a region of its own and echoes its
// frames on a thread of its own.
HWSCHED_TEST_ROLE(ring_server) {
    if (args.size() != 2) return 2;
    UniqueFd listener = ListenUnix(args[0]);
    if (!listener.valid()) {
        std::perror("bench: ring listen");
        return 1;
    }
    ServeEachConnection(std::move(listener), Serve);
    ServeUntilStopped();
}

namespace {

class RingClient : public EchoClient {
  public:
    RingClient(UniqueFd socket, SharedRegion region)
        : socket_(std::move(socket)), rings_(std::move(region), true) {}

    bool Call(const std::string& payload) override {
        uint32_t size = 0;
        return rings_.Send(reinterpret_cast<const uint8_t*>(payload.data()),
                           static_cast<uint32_t>(payload.size())) &&
               rings_.Receive(&size, false) && size == payload.size();
    }

    bool SendOneWay(const std::string&) override { return false; }
    std::optional<ServerStats> Stats() override { return std::nullopt; }

  private:
    UniqueFd socket_;  // kept open for the connection's life
    RingPair rings_;
};

const PeerRegistration peer(Peer{
        "ring",
        "ring_server",
        [](const std::string& tag) { return SocketDirectory() + "/ring-" + tag + ".sock"; },
        [](const std::string& address) -> std::unique_ptr<EchoClient> {
            UniqueFd fd = ConnectUnix(address);
            if (!fd.valid()) return nullptr;
            UniqueFd region_fd = ReceiveFd(fd.get());
            if (!region_fd.valid()) return nullptr;
            auto region = SharedRegion::adopt(std::move(region_fd));
            if (!region.ok()) return nullptr;
            return std::make_unique<RingClient>(std::move(fd), region.take());
        },
        kComparedSizes,
        false,
        kPinnedGroups,
        nullptr,
});

}  // namespace
}  // namespace hwsched::bench
