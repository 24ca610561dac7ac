// Peers that stall in a frame, connections that never speak, and more
// connections than the service accepts: other clients' calls go on, the
// stalled and idle connections are dropped, the excess ones refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"
#include "runtime/limits.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;

class SlowPeers : public ReliabilityTest {};

TEST_F(SlowPeers, StalledAndIdleConnectionsNeitherStallOthersNorStay) {
    const long idleCount = setting("HWSCHED_IDLE_CONNECTIONS", 100);
    const int calls = static_cast<int>(setting("HWSCHED_LATENCY_CALLS", 2000));
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service);
    ASSERT_NE(binder.get(), nullptr);
    const Latency quiet = measure(binder.get(), calls);

    std::mt19937_64 random(11);
    // Says hello, then half a frame header, and stops.
    RawPeer halfHeader = RawPeer::connect(kInstance);
    ASSERT_TRUE(halfHeader.hello(ConnectionRole::kControl, random() | 1, kInstance));
    std::vector<uint8_t> header = rawFrame(Command::kTransaction, {}, 64);
    header.resize(8);
    ASSERT_TRUE(halfHeader.send(header));
    // A hello whose body stops after a few bytes.
    RawPeer halfHello = RawPeer::connect(kInstance);
    std::vector<uint8_t> hello = rawFrame(Command::kHello, std::vector<uint8_t>(40, 0));
    hello.resize(hello.size() - 30);
    ASSERT_TRUE(halfHello.send(hello));
    // Connections that never say anything.
    std::vector<RawPeer> idle;
    for (long i = 0; i < idleCount; ++i) {
        idle.push_back(RawPeer::connect(kInstance));
        ASSERT_TRUE(idle.back().valid()) << "idle connection " << i;
    }

    const Latency disturbed = measure(binder.get(), calls);
    EXPECT_EQ(quiet.failed, 0);
    EXPECT_EQ(disturbed.failed, 0);

    // The service lets go of each of them after its stall bound.
    const auto bound = runtime::kStalledFrameTimeout + hwsched::testing::kDefaultWait;
    EXPECT_TRUE(halfHeader.closedWithin(bound));
    EXPECT_TRUE(halfHello.closedWithin(bound));
    long idleClosed = 0;
    for (RawPeer& peer : idle) idleClosed += peer.closedWithin(bound);
    EXPECT_EQ(idleClosed, idleCount);
    int32_t answer = 0;
    EXPECT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);

    printFigures("slow-peers", {{"calls_each_run", calls},
                                {"stalled_connections", 2},
                                {"idle_connections", idleCount},
                                {"idle_closed", idleClosed},
                                {"quiet_p50_us", quiet.p50us},
                                {"quiet_p99_us", quiet.p99us},
                                {"disturbed_p50_us", disturbed.p50us},
                                {"disturbed_p99_us", disturbed.p99us},
                                {"p99_ratio_x100", quiet.p99us > 0 ? disturbed.p99us * 100 / quiet.p99us : 0}});
}

TEST_F(SlowPeers, ConnectionsOverTheLimitAreRefusedAndTheServiceGoesOn) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service);
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    ASSERT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);

    const long attempts = static_cast<long>(runtime::kMaxAcceptedConnections) + 32;
    std::mt19937_64 random(13);
    std::vector<RawPeer> peers;
    long accepted = 0, refused = 0;
    for (long i = 0; i < attempts; ++i) {
        RawPeer peer = RawPeer::connect(kInstance);
        if (peer.valid() && peer.hello(ConnectionRole::kControl, random() | 1, kInstance)) {
            ++accepted;
            peers.push_back(std::move(peer));
        } else {
            ++refused;
        }
    }
    // The ones already connected are still served, at the limit.
    EXPECT_EQ(echo(binder.get(), 2, &answer), STATUS_OK);
    EXPECT_LE(accepted, static_cast<long>(runtime::kMaxAcceptedConnections));
    EXPECT_GE(refused, 32);

    // Once they go, new connections are taken again.
    peers.clear();
    const bool reconnected = [&] {
        const auto deadline = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
        while (std::chrono::steady_clock::now() < deadline) {
            RawPeer peer = RawPeer::connect(kInstance);
            if (peer.valid() && peer.hello(ConnectionRole::kControl, random() | 1, kInstance)) return true;
        }
        return false;
    }();
    EXPECT_TRUE(reconnected);
    printFigures("connection-limit", {{"limit", static_cast<long>(runtime::kMaxAcceptedConnections)},
                                      {"attempts", attempts},
                                      {"accepted", accepted},
                                      {"refused", refused}});
}

}  // namespace
}  // namespace hwsched::reliability
