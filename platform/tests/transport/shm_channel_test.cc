#include "transport/shm/shm_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/unix_socket.h"
#include "transport/shm/ring.h"
#include "transport/socket_channel.h"
#include "two_mappings.h"

namespace hwsched::transport::shm {
namespace {

using runtime::Channel;

// Longer than any wait here should take; a bound, not a measure.
constexpr int kBoundMs = 10000;

struct Pair {
    std::unique_ptr<Channel> connector;
    std::unique_ptr<Channel> acceptor;
};

// Each channel gets its own socket end and its own mapping, as two processes would have, so
// destroying one leaves the other's pages mapped.
Pair makePair() {
    os::Result<os::SocketPair> sockets = os::socketPair();
    EXPECT_TRUE(sockets.ok());
    testing::TwoMappings region = testing::TwoMappings::make();
    Pair pair;
    pair.connector = makeShmChannel(runtime::makeSocketChannel(std::move(sockets->first)),
                                    std::move(region.connector), Side::kConnector);
    pair.acceptor = makeShmChannel(runtime::makeSocketChannel(std::move(sockets->second)),
                                   std::move(region.acceptor), Side::kAcceptor);
    return pair;
}

// A timeout of 0 only looks. A hang-up also counts as readable, since poll reports it without
// being asked.
bool readable(int fd, int timeout_ms) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, timeout_ms) == 1;
}

// 0 when the channel took the whole text at once.
int send(Channel& channel, const std::string& text, int fd = -1) {
    iovec iov{const_cast<char*>(text.data()), text.size()};
    const ssize_t n = channel.trySend(&iov, 1, fd);
    // A partial send is reported as -EAGAIN, so callers can treat anything but 0 as not sent
    // whole. Negative results pass through unchanged.
    return n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? static_cast<int>(n) : -EAGAIN;
}

// Returns the bytes as text, or the result in angle brackets when there are none: "<0>" is the end
// of the connection and a negative number is an error. One string comparison thus checks both. A
// descriptor the caller did not ask for is closed here so that it does not leak.
std::string receive(Channel& channel, bool block, int* fd = nullptr) {
    uint8_t buffer[256];
    int received = -1;
    const ssize_t n = channel.receive(buffer, sizeof(buffer), block, &received);
    if (fd != nullptr) *fd = received;
    else if (received >= 0) ::close(received);
    return n > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n))
                 : "<" + std::to_string(n) + ">";
}

TEST(ShmChannel, FramesTravelBothWaysAndADescriptorComesWithItsFrame) {
    Pair pair = makePair();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    os::UniqueFd read_end(ends[0]), write_end(ends[1]);

    ASSERT_EQ(send(*pair.connector, "before"), 0);
    ASSERT_EQ(send(*pair.connector, "dump", write_end.get()), 0);
    int fd = -1;
    EXPECT_EQ(receive(*pair.acceptor, true, &fd), "before");
    EXPECT_EQ(fd, -1) << "the descriptor waits for its own frame";
    EXPECT_EQ(receive(*pair.acceptor, true, &fd), "dump");
    ASSERT_GE(fd, 0);
    os::UniqueFd passed(fd);
    // Writing through the received descriptor and reading from the original pipe shows that both
    // refer to the same pipe.
    ASSERT_EQ(::write(passed.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);

    ASSERT_EQ(send(*pair.acceptor, "reply"), 0);
    EXPECT_EQ(receive(*pair.connector, true), "reply");
}

TEST(ShmChannel, AReaderOutsideABlockingReceiveIsWokenThroughItsSocket) {
    Pair pair = makePair();
    // As an event loop watches it.
    EXPECT_FALSE(readable(pair.acceptor->pollFd(), 0));
    // Finding nothing without blocking takes the reader out of the ring, so the next send has to
    // signal the socket.
    EXPECT_EQ(receive(*pair.acceptor, false), "<" + std::to_string(-EAGAIN) + ">");
    ASSERT_EQ(send(*pair.connector, "one"), 0);
    ASSERT_EQ(send(*pair.connector, "two"), 0);
    ASSERT_TRUE(readable(pair.acceptor->pollFd(), kBoundMs));
    // Both frames come out of one receive: the ring is a byte stream and keeps no frame boundaries
    // between plain records.
    EXPECT_EQ(receive(*pair.acceptor, false), "onetwo");
    // The wake-up is used up with the bytes: the loop does not spin.
    EXPECT_EQ(receive(*pair.acceptor, false), "<" + std::to_string(-EAGAIN) + ">");
    EXPECT_FALSE(readable(pair.acceptor->pollFd(), 0));
}

TEST(ShmChannel, AReaderThatReadsOnCostsNoWakeByteAndOneThatLeavesIsWokenThroughItsSocket) {
    // Every way a reader leaves the ring for a wait on its socket.
    const std::vector<std::pair<const char*, std::function<bool(Channel&)>>> leaving = {
            {"hasUnsignalled", [](Channel& c) { return !c.hasUnsignalled(); }},
            {"receive without blocking",
             [](Channel& c) { return receive(c, false) == "<" + std::to_string(-EAGAIN) + ">"; }},
            {"spinForBytes", [](Channel& c) { return !c.spinForBytes(); }},
    };
    for (const auto& [how, leave] : leaving) {
        SCOPED_TRACE(how);
        Pair pair = makePair();
        ASSERT_EQ(send(*pair.connector, "first"), 0);
        EXPECT_EQ(receive(*pair.acceptor, true), "first");
        // Back from a blocking receive it reads on: the next frame is found
        // in the ring, with no byte on the socket.
        ASSERT_EQ(send(*pair.connector, "second"), 0);
        // Polled with no timeout right after the send: a wake byte would already be there.
        EXPECT_FALSE(readable(pair.acceptor->pollFd(), 0));
        EXPECT_EQ(receive(*pair.acceptor, true), "second");

        // From here the reader counts as idle, so the third frame must make the socket readable
        // where the second did not.
        ASSERT_TRUE(leave(*pair.acceptor));
        EXPECT_FALSE(readable(pair.acceptor->pollFd(), 0));
        ASSERT_EQ(send(*pair.connector, "third"), 0);
        ASSERT_TRUE(readable(pair.acceptor->pollFd(), kBoundMs));
        EXPECT_EQ(receive(*pair.acceptor, false), "third");
        EXPECT_EQ(receive(*pair.acceptor, false), "<" + std::to_string(-EAGAIN) + ">");
        EXPECT_FALSE(readable(pair.acceptor->pollFd(), 0)) << "the wake byte is used up";
    }
}

TEST(ShmChannel, AFullRingTakesNothingMoreAndItsWriterWaitsBoundedForRoom) {
    Pair pair = makePair();
    std::vector<uint8_t> large(2 * kRingSize);
    iovec iov{large.data(), large.size()};
    // Twice the ring's size can never fit, so the result is a partial count that leaves the ring
    // full.
    const ssize_t first = pair.connector->trySend(&iov, 1, -1);
    ASSERT_GT(first, 0);
    ASSERT_LT(first, static_cast<ssize_t>(large.size())) << "a frame larger than the ring goes in parts";
    EXPECT_EQ(pair.connector->trySend(&iov, 1, -1), -EAGAIN);
    // Nobody reads yet, so this can only end by its timeout.
    EXPECT_FALSE(pair.connector->waitWritable(20));

    std::thread reader([&] {
        // Half a ring is more than the quarter that a waiting writer needs free, so one receive is
        // enough to wake it.
        std::vector<uint8_t> out(kRingSize / 2);
        int fd = -1;
        EXPECT_GT(pair.acceptor->receive(out.data(), out.size(), true, &fd), 0);
    });
    EXPECT_TRUE(pair.connector->waitWritable(kBoundMs));
    reader.join();
    EXPECT_GT(pair.connector->trySend(&iov, 1, -1), 0);
}

TEST(ShmChannel, ABlockedReceiveAndAWaitForRoomEndWhenThePeerGoes) {
    {
        Pair pair = makePair();
        // The peer may go before or during the receive, and both orders must end in "<0>".
        std::thread peer_goes([&] { pair.connector.reset(); });
        EXPECT_EQ(receive(*pair.acceptor, true), "<0>");
        peer_goes.join();
    }
    {
        Pair pair = makePair();
        std::vector<uint8_t> large(2 * kRingSize);
        iovec iov{large.data(), large.size()};
        ASSERT_GT(pair.connector->trySend(&iov, 1, -1), 0);
        std::thread peer_goes([&] { pair.acceptor.reset(); });
        // True although no room was made: the wait also ends when the peer is gone, and the
        // trySend that follows tells the two apart.
        EXPECT_TRUE(pair.connector->waitWritable(kBoundMs));
        peer_goes.join();
        // Sent after the join, so the peer is certainly gone and the result does not depend on
        // timing.
        const ssize_t status = pair.connector->trySend(&iov, 1, -1);
        EXPECT_EQ(status, -EPIPE);
        EXPECT_EQ(receive(*pair.connector, true), "<0>") << "the peer's end is seen";
    }
}

// The acceptor's channel against a peer that writes the ring and the socket
// by hand.
struct HostilePeer {
    HostilePeer() {
        os::Result<os::SocketPair> sockets = os::socketPair();
        EXPECT_TRUE(sockets.ok());
        socket = std::move(sockets->first);
        testing::TwoMappings region = testing::TwoMappings::make();
        mapping.emplace(std::move(region.connector));
        channel = makeShmChannel(runtime::makeSocketChannel(std::move(sockets->second)),
                                 std::move(region.acceptor), Side::kAcceptor);
        // Ring 0 is the one the acceptor reads. The writer points into the mapping, so mapping is
        // filled first and, being declared earlier, is destroyed after it.
        writer.emplace(&mapping->control()->rings[0], mapping->ringData(0));
    }
    // Only publishes the record. It wakes nobody, so a case that wants the channel to look must
    // also send a wake byte.
    void push(const std::string& text, uint32_t flags) {
        iovec iov{const_cast<char*>(text.data()), text.size()};
        size_t offset = 0;
        ASSERT_EQ(writer->push(&iov, 1, &offset, text.size(), flags), RingVerdict::kOk);
    }
    // MSG_NOSIGNAL turns a closed connection into a failed assertion instead of a SIGPIPE that
    // ends the test program.
    void sendByte(char byte) { ASSERT_EQ(::send(socket.get(), &byte, 1, MSG_NOSIGNAL), 1); }

    os::UniqueFd socket;
    std::optional<SharedRegion> mapping;
    std::unique_ptr<Channel> channel;
    std::optional<RingWriter> writer;
};

TEST(ShmChannel, APeerThatBreaksTheProtocolLosesItsConnection) {
    struct Case {
        const char* name;
        std::function<void(HostilePeer&)> act;
    };
    const Case cases[] = {
            {"a socket byte that is neither a wake-up nor a descriptor",
             [](HostilePeer& p) { p.sendByte('x'); }},
            {"a record marked for a descriptor that never came",
             [](HostilePeer& p) {
                 // The record promises a descriptor, but the byte that follows is a plain wake-up
                 // with none attached.
                 p.push("dump", kRecordDescriptor);
                 p.sendByte(static_cast<char>(kWakeByte));
             }},
            {"a tail the ring cannot have",
             [](HostilePeer& p) {
                 // The reader's head is still 0, so this tail claims three rings of unread bytes
                 // where at most one fits. The store comes before the wake byte, so the channel
                 // sees it once woken.
                 p.mapping->control()->rings[0].writer.tail.store(kRingSize * 3);
                 p.sendByte(static_cast<char>(kWakeByte));
             }},
    };
    for (const Case& c : cases) {
        HostilePeer peer;
        c.act(peer);
        ASSERT_TRUE(readable(peer.channel->pollFd(), kBoundMs)) << c.name;
        EXPECT_EQ(receive(*peer.channel, false), "<" + std::to_string(-EPROTO) + ">") << c.name;
        // The failure is lasting: after the protocol error the channel takes no frames either.
        EXPECT_NE(send(*peer.channel, "after"), 0) << c.name;
        // The peer sees its connection end.
        char byte = 0;
        // A result of 0 is the end of the stream. The channel object still exists here, so it
        // ended the connection itself and not through its destructor.
        EXPECT_EQ(::recv(peer.socket.get(), &byte, 1, 0), 0) << c.name;
    }
}

}  // namespace
}  // namespace hwsched::transport::shm
