// The shared-memory path against peers that do not play by it: one that
// scribbles over the pages it shares with the service while its calls run,
// and the choice of path when one side takes only the socket. Whatever a
// peer does to its pages costs it that connection and nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "os/unix_socket.h"
#include "raw_peer.h"
#include "runtime/socket_channel.h"
#include "transport/shm/shared_region.h"
#include "transport/shm/shm_channel.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;
namespace shm = transport::shm;

// A raw peer's hello with its own region offered: the reply, with the
// descriptor of a second mapping of the region in *pages.
std::optional<runtime::wire::Message> offerShared(RawPeer& peer, uint64_t nonce,
                                                  std::optional<shm::SharedRegion>* region,
                                                  std::optional<shm::SharedRegion>* pages) {
    os::UniqueFd fd;
    os::Result<shm::SharedRegion> made = shm::SharedRegion::create(&fd);
    if (!made.ok()) return std::nullopt;
    os::Result<shm::SharedRegion> second =
            shm::SharedRegion::adopt(os::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)));
    if (!second.ok()) return std::nullopt;
    region->emplace(made.take());
    pages->emplace(second.take());
    std::vector<uint8_t> body;
    putU32(&body, runtime::wire::kProtocolVersion);
    putU32(&body, static_cast<uint32_t>(ConnectionRole::kControl));
    putU64(&body, nonce);
    putU32(&body, static_cast<uint32_t>(std::string(kInstance).size()));
    body.insert(body.end(), kInstance, kInstance + std::string(kInstance).size());
    putU32(&body, runtime::wire::kTransportShared);
    const std::vector<uint8_t> hello = rawFrame(Command::kHello, body);
    iovec iov{const_cast<uint8_t*>(hello.data()), hello.size()};
    const int passed = fd.get();
    if (os::sendMessage(peer.fd(), &iov, 1, &passed, 1) != STATUS_OK) return std::nullopt;
    return peer.readFrame(std::chrono::seconds(10));
}

std::vector<uint8_t> echoFrame(uint64_t root, int32_t n) {
    // kEcho(int32 n, string "x"): the parcel's int32, then the string's length
    // and its bytes with padding.
    std::vector<uint8_t> data;
    putU32(&data, static_cast<uint32_t>(n));
    putU32(&data, 1);
    putU32(&data, 'x');
    std::vector<uint8_t> body;
    putU64(&body, root);
    putU32(&body, kEcho);
    putU32(&body, 0);
    putU32(&body, static_cast<uint32_t>(data.size()));
    putU32(&body, 0);
    body.insert(body.end(), data.begin(), data.end());
    return rawFrame(Command::kTransaction, body);
}

class SharedMemoryPeers : public ReliabilityTest {};

TEST_F(SharedMemoryPeers, APeerThatScribblesOverItsPagesWhileCallingLosesOnlyItsConnection) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, 2);
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    ASSERT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);  // its call connection counts before
    const std::optional<ServiceStats> before = settledStats(service);
    ASSERT_TRUE(before);

    for (uint64_t round = 0; round < 4; ++round) {
        RawPeer peer = RawPeer::connect(kInstance);
        ASSERT_TRUE(peer.valid());
        std::optional<shm::SharedRegion> region, pages;
        const std::optional<runtime::wire::Message> reply =
                offerShared(peer, 0x5c0000 + round, &region, &pages);
        ASSERT_TRUE(reply) << "round " << round;
        ASSERT_EQ(reply->status, STATUS_OK);
        ASSERT_EQ(reply->transports, runtime::wire::kTransportShared) << "the offer was taken";
        const uint64_t root = reply->root.id;
        std::unique_ptr<runtime::Channel> channel = shm::makeShmChannel(
                runtime::makeSocketChannel(os::UniqueFd(::fcntl(peer.fd(), F_DUPFD_CLOEXEC, 0))),
                std::move(*region), shm::Side::kConnector);

        // Calls on the rings while another thread writes anything anywhere
        // in the shared pages; the last scribble is a tail no ring can have.
        std::atomic<bool> done{false};
        std::thread scribbler([&] {
            auto* words = reinterpret_cast<std::atomic<uint32_t>*>(pages->control());
            const size_t count = shm::kRegionSize / 4;
            uint32_t x = static_cast<uint32_t>(round) * 2654435761u + 1;
            while (!done.load(std::memory_order_relaxed)) {
                x = x * 1664525u + 1013904223u;
                words[(x >> 7) % count].store(x, std::memory_order_relaxed);
            }
            pages->control()->rings[shm::kConnectorToAcceptor].writer.tail.store(3 * shm::kRingSize);
        });
        for (int i = 0; i < 2000; ++i) {
            const std::vector<uint8_t> frame = echoFrame(root, i);
            iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
            if (channel->trySend(&iov, 1, -1) < 0) break;
            uint8_t bytes[256];
            int fd = -1;
            if (channel->receive(bytes, sizeof(bytes), false, &fd) == 0) break;
            if (fd >= 0) ::close(fd);
        }
        done = true;
        scribbler.join();
        const char wake = static_cast<char>(shm::kWakeByte);
        (void)::send(peer.fd(), &wake, 1, MSG_NOSIGNAL);
        EXPECT_TRUE(peer.closedWithin(hwsched::testing::kDefaultWait)) << "round " << round;

        // Everyone else is served as before, on shared memory too.
        ASSERT_EQ(echo(binder.get(), 41, &answer), STATUS_OK) << "round " << round;
        EXPECT_EQ(answer, 42);
    }
    const std::optional<ServiceStats> after = statsWhen(service, [&](const ServiceStats& s) {
        return s.fds == before->fds && s.threads == before->threads;
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->fds, before->fds) << after->describe();
    EXPECT_EQ(after->threads, before->threads) << after->describe();
}

TEST_F(SharedMemoryPeers, AServiceThatTakesOnlyTheSocketAnswersAnOfferOnTheSocket) {
    ChildProcess* service =
            spawnReady("reliability_service", {"2"}, {{"HWSCHED_TRANSPORT", "socket"}});
    ASSERT_NE(service, nullptr);
    RawPeer peer = RawPeer::connect(kInstance);
    ASSERT_TRUE(peer.valid());
    std::optional<shm::SharedRegion> region, pages;
    const std::optional<runtime::wire::Message> reply = offerShared(peer, 0x5d0000, &region, &pages);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, STATUS_OK);
    EXPECT_EQ(reply->transports, 0u) << "the offer is declined";
    // The connection goes on, on the socket: a one-way call on it arrives.
    std::vector<uint8_t> data;
    putU32(&data, 77);
    putU32(&data, 0);
    std::vector<uint8_t> body;
    putU64(&body, reply->root.id);
    putU32(&body, kRecord);
    putU32(&body, FLAG_ONEWAY);
    putU32(&body, static_cast<uint32_t>(data.size()));
    putU32(&body, 0);
    body.insert(body.end(), data.begin(), data.end());
    ASSERT_TRUE(peer.send(rawFrame(Command::kTransaction, body)));
    const std::optional<ServiceStats> counted =
            statsWhen(service, [](const ServiceStats& s) { return s.records == 1; });
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->records, 1);

    // And this process, which offers, calls it on the socket.
    ndk::SpAIBinder binder = findService();
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    ASSERT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);
    EXPECT_EQ(answer, 2);
}

}  // namespace
}  // namespace hwsched::reliability
