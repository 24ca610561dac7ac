// One process that opens every connection it can: it gets its share and no
// more, other processes still get in, and once the service holds all it
// takes a new client is told that the service is busy (not that nothing is
// registered).
#include <gtest/gtest.h>

#include <android/binder_manager.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"
#include "runtime/limits.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::ConnectionRole;

// args: attempts. Opens connections with valid hellos one after another
// and reports "held ADMITTED BUSY OTHER": those the service took, those it
// refused saying it is busy, and those that failed otherwise. Holds them
// until told to go.
HWSCHED_TEST_ROLE(connection_hog) {
    const long attempts = std::stol(args.at(0));
    const uint64_t nonce = (static_cast<uint64_t>(::getpid()) << 32) | 1;
    std::vector<RawPeer> held;
    long busy = 0, other = 0;
    for (long i = 0; i < attempts; ++i) {
        RawPeer peer = RawPeer::connect(kInstance);
        const std::optional<binder_status_t> answer =
                peer.valid() ? peer.helloAnswer(ConnectionRole::kControl, nonce, kInstance) : std::nullopt;
        if (answer == STATUS_OK) {
            held.push_back(std::move(peer));
        } else if (answer == STATUS_WOULD_BLOCK) {
            ++busy;
        } else {
            ++other;
        }
    }
    hwsched::testing::report("held " + std::to_string(held.size()) + " " + std::to_string(busy) + " " +
                             std::to_string(other));
    (void)hwsched::testing::readCommand();
    return 0;
}

struct Held {
    long admitted = -1;
    long busy = -1;
    long other = -1;
};

Held heldBy(ChildProcess& hog) {
    Held held;
    std::optional<std::string> line = hog.readLine(std::chrono::seconds(60));
    if (line) (void)std::sscanf(line->c_str(), "held %ld %ld %ld", &held.admitted, &held.busy, &held.other);
    return held;
}

class ConnectionShares : public ReliabilityTest {};

TEST_F(ConnectionShares, OneProcessGetsItsShareAndOthersGetInOrAreToldTheServiceIsBusy) {
    const int calls = static_cast<int>(setting("HWSCHED_LATENCY_CALLS", 2000));
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service);
    ASSERT_NE(binder.get(), nullptr);
    const Latency before = measure(binder.get(), calls);
    std::optional<ServiceStats> baseline = settledStats(service);
    ASSERT_TRUE(baseline);

    // One process asks for more than the whole limit.
    ChildProcess& hog = spawn("connection_hog", {"600"});
    const Held greedy = heldBy(hog);
    EXPECT_EQ(greedy.admitted, static_cast<long>(runtime::kMaxAcceptedPerProcess));
    EXPECT_EQ(greedy.busy, 600 - static_cast<long>(runtime::kMaxAcceptedPerProcess));
    EXPECT_EQ(greedy.other, 0);
    // Another process still gets in, and this one's calls go on.
    EXPECT_EQ(lookupAndEcho(), "echo 0");
    const Latency during = measure(binder.get(), calls);

    // More processes take the rest: then a new client is told it is busy.
    long admitted = greedy.admitted;
    std::vector<ChildProcess*> hogs;
    for (int i = 0; i < 3; ++i) {
        hogs.push_back(&spawn("connection_hog", {std::to_string(runtime::kMaxAcceptedPerProcess)}));
        admitted += heldBy(*hogs.back()).admitted;
    }
    EXPECT_LE(admitted, static_cast<long>(runtime::kMaxAcceptedConnections));
    EXPECT_EQ(lookupAndEcho(), "errno " + std::to_string(EWOULDBLOCK));
    const Latency full = measure(binder.get(), calls);

    hog.closeCommands();
    for (ChildProcess* other : hogs) other->closeCommands();
    EXPECT_TRUE(hog.waitExit());
    for (ChildProcess* other : hogs) EXPECT_TRUE(other->waitExit());
    std::optional<ServiceStats> after = backAtBaseline(service, *baseline, 16 * 1024);
    ASSERT_TRUE(after);
    EXPECT_EQ(lookupAndEcho(), "echo 0");
    const Latency recovered = measure(binder.get(), calls);
    EXPECT_EQ(before.failed + during.failed + full.failed + recovered.failed, 0);

    Figures figures{{"share_per_process", runtime::kMaxAcceptedPerProcess},
                    {"greedy_admitted", greedy.admitted},
                    {"greedy_busy", greedy.busy},
                    {"admitted_in_all", admitted}};
    for (auto& figure : recoveryFigures(*baseline, *after,
                                        {{"before", before}, {"during", during}, {"full", full}, {"after", recovered}})) {
        figures.push_back(figure);
    }
    printFigures("connection-shares", figures);
}

}  // namespace
}  // namespace hwsched::reliability
