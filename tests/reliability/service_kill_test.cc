// A service killed with SIGKILL at random points while clients wait on
// two-way calls: every call ends, OK or with the dead-object status, and
// every death recipient runs exactly once.
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fixture.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::Counter;
using hwsched::testing::Event;

// What one round's death recipient leaves behind. Its address is the cookie given to linkToDeath,
// so it has to outlive any callback that might still come; the count is atomic because the
// callback may run on a thread other than the test's.
struct Round {
    std::atomic<int> recipientRuns{0};
    Event died;
};

void onServiceDied(void* cookie) {
    auto* round = static_cast<Round*>(cookie);
    // Counted before the notify, so a test woken by died already sees this run.
    round->recipientRuns.fetch_add(1);
    round->died.notify();
}

class ServiceKill : public ReliabilityTest {};

TEST_F(ServiceKill, EveryPendingCallEndsAndEveryRecipientRunsOnce) {
    const long rounds = setting("HWSCHED_KILL_ROUNDS", 200);
    constexpr int kCallers = 3;
    const unsigned seed = static_cast<unsigned>(setting("HWSCHED_RELIABILITY_SEED", 20261222));
    // The seed is settable and printed with the figures, so the sequence of kill points can be
    // drawn again, though thread timing still varies.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfter(0, 40);

    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(onServiceDied);
    // The unique_ptrs keep each Round at a fixed address while the vector grows, since the runtime
    // holds raw pointers to them.
    std::vector<std::unique_ptr<Round>> history;
    std::atomic<long> ok{0}, dead{0}, other{0};

    for (long r = 0; r < rounds; ++r) {
        ChildProcess* service = startService();
        ASSERT_TRUE(service) << "round " << r;
        ndk::SpAIBinder binder = findService();
        ASSERT_NE(binder.get(), nullptr) << "round " << r;
        history.push_back(std::make_unique<Round>());
        Round* round = history.back().get();
        ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient, round), STATUS_OK);

        Counter completed, finished;
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.emplace_back([&, t] {
                // Callers start a million apart (0, 1000000, 2000000), so a reply handed to the
                // wrong caller fails the n + 1 check.
                for (int32_t n = t * 1000000;; ++n) {
                    int32_t answer = 0;
                    const binder_status_t status = echo(binder.get(), n, &answer);
                    if (status == STATUS_OK && answer == n + 1) {
                        ok.fetch_add(1);
                        completed.arrive();
                        continue;
                    }
                    if (status == STATUS_DEAD_OBJECT) {
                        dead.fetch_add(1);
                    } else {
                        // An OK status with a wrong answer lands here too, and is printed as
                        // status 0.
                        other.fetch_add(1);
                        std::fprintf(stderr, "round %ld: call ended with status %d\n", r, status);
                    }
                    break;
                }
                finished.arrive();
            });
        }
        // Kill after a random number of completed calls: a random point in
        // the stream of requests and replies, without any timing guess.
        ASSERT_TRUE(completed.waitFor(killAfter(random))) << "round " << r;
        ASSERT_TRUE(service->kill(SIGKILL));
        ASSERT_TRUE(service->waitExit()) << "round " << r;
        if (!finished.waitFor(kCallers)) {
            // A hung call cannot be joined: report and leave at once.
            std::fprintf(stderr, "round %ld: a call did not end after the service died\n", r);
            // _Exit flushes no stdio buffers, and returning normally would destroy joinable
            // threads, which ends in std::terminate.
            std::fflush(stderr);
            std::_Exit(1);
        }
        for (std::thread& caller : callers) caller.join();
        // The callers ending does not show that the recipient has run, so its notice is awaited
        // separately.
        ASSERT_TRUE(round->died.waitFor()) << "round " << r << ": death recipient not called";
        EXPECT_FALSE(AIBinder_isAlive(binder.get()));
        int32_t answer = 0;
        EXPECT_EQ(echo(binder.get(), 1, &answer), STATUS_DEAD_OBJECT);
        EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
    }

    long runs = 0, wrongRuns = 0;
    // Checked only after the last round, so a late second run for an earlier round is caught as
    // well.
    for (const auto& round : history) {
        runs += round->recipientRuns.load();
        wrongRuns += round->recipientRuns.load() != 1;
    }
    printFigures("service-kill", {{"rounds", rounds},
                                  {"kills", rounds},
                                  {"calls", ok + dead + other},
                                  {"ok", ok},
                                  {"dead", dead},
                                  {"other", other},
                                  {"recipient_runs", runs},
                                  {"seed", static_cast<long>(seed)}});
    EXPECT_EQ(other.load(), 0);
    // A caller loops until its first failure and so adds exactly one: 200 rounds with 3 callers
    // give 600.
    EXPECT_EQ(dead.load(), rounds * kCallers);
    EXPECT_EQ(wrongRuns, 0);
    AIBinder_DeathRecipient_delete(recipient);
}

}  // namespace
}  // namespace hwsched::reliability
