// A client killed while it holds proxies and the service holds its
// callbacks: the service's descriptors, threads and references return to
// what they were before the client came.
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fixture.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;

constexpr int kCallbacks = 3;
constexpr int kCallingThreads = 6;

// Finds the service, gives it kCallbacks callbacks to hold, calls it from
// kCallingThreads threads at once (a call connection each), reports ready
// and waits to be killed.
HWSCHED_TEST_ROLE(holding_client) {
    ndk::SpAIBinder service = findService();
    if (service.get() == nullptr) return 2;
    std::vector<ndk::SpAIBinder> callbacks;
    for (int i = 0; i < kCallbacks; ++i) {
        callbacks.push_back(makeObject());
        if (hold(service.get(), callbacks.back().get()) != STATUS_OK) return 3;
    }
    // The callers stay alive, and with them their call connections, until
    // the process is killed.
    hwsched::testing::Counter called;
    hwsched::testing::Event never;
    std::atomic<int> failed{0};
    for (int t = 0; t < kCallingThreads; ++t) {
        std::thread([&, t] {
            int32_t answer = 0;
            if (echo(service.get(), t, &answer) != STATUS_OK || answer != t + 1) failed.fetch_add(1);
            called.arrive();
            (void)never.waitFor(std::chrono::hours(1));
        }).detach();
    }
    if (!called.waitFor(kCallingThreads) || failed.load() != 0) return 4;
    hwsched::testing::reportReady();
    (void)hwsched::testing::readCommand();
    std::_Exit(0);  // the callers are still waiting
}

class ClientKill : public ReliabilityTest {};

TEST_F(ClientKill, ServiceDropsEverythingAKilledClientHeld) {
    const long rounds = setting("HWSCHED_CLIENT_KILL_ROUNDS", 5);
    ChildProcess* service = startService();
    ASSERT_TRUE(service);
    const std::optional<ServiceStats> before = stats(service);
    ASSERT_TRUE(before);

    long peakFds = 0;
    for (long r = 0; r < rounds; ++r) {
        ChildProcess& client = spawn("holding_client");
        ASSERT_TRUE(client.waitReady()) << "round " << r;
        const std::optional<ServiceStats> holding = stats(service);
        ASSERT_TRUE(holding);
        EXPECT_EQ(holding->held, kCallbacks) << holding->describe();
        EXPECT_GT(holding->fds, before->fds) << holding->describe();
        peakFds = std::max(peakFds, holding->fds);

        ASSERT_TRUE(client.kill(SIGKILL));
        ASSERT_TRUE(client.waitExit());
        const std::optional<ServiceStats> after = statsWhen(service, [&](const ServiceStats& s) {
            return s.held == 0 && s.fds == before->fds && s.threads == before->threads &&
                   s.rootRefs == before->rootRefs;
        });
        ASSERT_TRUE(after);
        EXPECT_EQ(after->held, 0) << "round " << r << ": " << after->describe();
        EXPECT_EQ(after->fds, before->fds) << "round " << r << ": " << after->describe();
        EXPECT_EQ(after->threads, before->threads) << "round " << r << ": " << after->describe();
        EXPECT_EQ(after->rootRefs, before->rootRefs) << "round " << r << ": " << after->describe();
    }
    const std::optional<ServiceStats> last = stats(service);
    ASSERT_TRUE(last);
    printFigures("client-kill", {{"clients_killed", rounds},
                                 {"callbacks_held_each", kCallbacks},
                                 {"fds_before", before->fds},
                                 {"fds_peak", peakFds},
                                 {"fds_after", last->fds},
                                 {"threads_before", before->threads},
                                 {"threads_after", last->threads},
                                 {"root_refs_before", before->rootRefs},
                                 {"root_refs_after", last->rootRefs}});
}

}  // namespace
}  // namespace hwsched::reliability
