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
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "os/unix_socket.h"
#include "raw_peer.h"
#include "transport/shm/shared_region.h"
#include "transport/shm/shm_channel.h"
#include "transport/socket_channel.h"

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

// args: "bytes" or "mark", and the most KiB to send. Connects on shared
// memory and writes wake bytes to the socket as fast as it can, in 4 KiB
// writes, with ("mark") or without ("bytes") a thread that keeps the
// service's wake mark set, until the service closes the connection or the
// bytes are sent. Reports "flooded KIB CLOSED" (CLOSED 1 when the service
// closed it) and waits to be told to go.
HWSCHED_TEST_ROLE(wake_flooder) {
    const bool mark = args.at(0) == "mark";
    const long most_kib = std::stol(args.at(1));
    RawPeer peer = RawPeer::connect(kInstance);
    std::optional<shm::SharedRegion> region, pages;
    const std::optional<runtime::wire::Message> reply =
            peer.valid() ? offerShared(peer, 0x5e0000 + static_cast<uint64_t>(::getpid()), &region, &pages)
                         : std::nullopt;
    if (!reply || reply->transports != runtime::wire::kTransportShared) return 3;
    std::atomic<bool> done{false};
    std::thread marker;
    if (mark) {
        marker = std::thread([&] {
            std::atomic<uint32_t>& pending = pages->control()->rings[shm::kConnectorToAcceptor].wake.wake_pending;
            while (!done.load(std::memory_order_relaxed)) pending.store(1, std::memory_order_relaxed);
        });
    }
    const std::vector<uint8_t> wakes(4096, shm::kWakeByte);
    long sent = 0;
    while (sent / 1024 < most_kib && ::send(peer.fd(), wakes.data(), wakes.size(), MSG_NOSIGNAL) > 0) {
        sent += static_cast<long>(wakes.size());
    }
    const long sent_kib = sent / 1024;
    const bool closed = peer.closedWithin(hwsched::testing::kDefaultWait);
    done = true;
    if (marker.joinable()) marker.join();
    hwsched::testing::report("flooded " + std::to_string(sent_kib) + " " + std::to_string(closed ? 1 : 0));
    (void)hwsched::testing::readCommand();
    return 0;
}

class SharedMemoryPeers : public ReliabilityTest {};

TEST_F(SharedMemoryPeers, AWakeByteFloodCostsTheSenderItsConnectionAndTheServiceLittle) {
    // The protocol allows one wake byte per mark the writer sets; a sender
    // that writes them as fast as it can (keeping the mark set, too, or not)
    // is cut off at the first read that finds too many. Its CPU and the
    // service's over the flood are printed side by side.
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, 2);
    ASSERT_NE(binder.get(), nullptr);
    const long most_kib = setting("HWSCHED_WAKE_FLOOD_KIB", 64 * 1024);
    for (const char* mode : {"bytes", "mark"}) {
        SCOPED_TRACE(mode);
        const long service_before = cpuMillis(service->pid());
        ChildProcess& flooder = spawn("wake_flooder", {mode, std::to_string(most_kib)});
        const std::optional<std::string> line = flooder.readLine(std::chrono::seconds(120));
        ASSERT_TRUE(line && line->rfind("flooded ", 0) == 0) << (line ? *line : "no report");
        const long service_cpu = cpuMillis(service->pid()) - service_before;
        const long sender_cpu = cpuMillis(flooder.pid());
        long sent_kib = 0, closed = 0;
        ASSERT_EQ(std::sscanf(line->c_str(), "flooded %ld %ld", &sent_kib, &closed), 2);
        flooder.closeCommands();
        EXPECT_TRUE(flooder.waitExit());
        EXPECT_EQ(closed, 1) << "the service kept a connection that floods it with wake bytes";
        EXPECT_LT(sent_kib, most_kib);
        printFigures(std::string("wake-byte-flood-") + mode,
                     {{"sent_kib", sent_kib}, {"service_cpu_ms", service_cpu}, {"sender_cpu_ms", sender_cpu}});

        int32_t answer = 0;
        ASSERT_EQ(echo(binder.get(), 41, &answer), STATUS_OK);
        EXPECT_EQ(answer, 42);
    }
}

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
