// A service limited to 32 descriptors, filled by idle clients: it does not
// spin on the listener it cannot accept from, a new client is told at once
// that the service is busy, the clients it holds are served, and once
// descriptors free it accepts again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::ConnectionRole;

constexpr int kDescriptorLimit = 32;

class OutOfDescriptors : public ReliabilityTest {};

TEST_F(OutOfDescriptors, IdleClientsFillTheTableAndTheServiceNeitherSpinsNorLosesItsClients) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks in the service open descriptors too (a pipe
    // to probe memory), and report an error of theirs when none is left.
    GTEST_SKIP() << "not under a sanitizer";
#endif
    const int calls = static_cast<int>(setting("HWSCHED_LATENCY_CALLS", 2000));
    const std::string limit = std::to_string(kDescriptorLimit);
    ChildProcess& service = spawn("reliability_service", {"4"}, {},
                                  {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
    ASSERT_TRUE(service.waitReady());
    ndk::SpAIBinder binder = findService();
    ASSERT_NE(binder.get(), nullptr);
    const Latency before = measure(binder.get(), calls);
    std::optional<ServiceStats> baseline = settledStats(&service);
    ASSERT_TRUE(baseline);

    // Idle clients with valid hellos, until the service refuses one.
    const uint64_t nonce = (static_cast<uint64_t>(::getpid()) << 32) | 7;
    std::vector<RawPeer> idle;
    std::optional<binder_status_t> refusal;
    for (int i = 0; i < 2 * kDescriptorLimit && !refusal; ++i) {
        RawPeer peer = RawPeer::connect(kInstance);
        ASSERT_TRUE(peer.valid());
        const std::optional<binder_status_t> answer = peer.helloAnswer(ConnectionRole::kControl, nonce, kInstance);
        if (answer == STATUS_OK) {
            idle.push_back(std::move(peer));
        } else {
            refusal = answer;
        }
    }
    EXPECT_EQ(refusal, STATUS_WOULD_BLOCK) << "the table was not filled, or the refusal said nothing";

    // Full: the service sleeps while the refused ones wait.
    const long cpuBefore = cpuMillis(service.pid());
    const auto windowStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a window to measure, not a wait for an event
    long refusedInWindow = 0;
    for (int i = 0; i < 3; ++i) {
        RawPeer peer = RawPeer::connect(kInstance);
        refusedInWindow += peer.valid() && peer.helloAnswer(ConnectionRole::kControl, nonce, kInstance) ==
                                                   std::optional<binder_status_t>(STATUS_WOULD_BLOCK);
    }
    const long windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - windowStart)
                                  .count();
    const long cpuInWindow = cpuMillis(service.pid()) - cpuBefore;
    EXPECT_EQ(refusedInWindow, 3);
    // A spinning loop takes a core; an idle one next to nothing.
    EXPECT_LT(cpuInWindow, windowMs / 4) << "the service spins while out of descriptors";
    // A new process is told it is busy, not that nothing is registered;
    // the clients the service holds are served meanwhile.
    const auto lookupStart = std::chrono::steady_clock::now();
    EXPECT_EQ(lookupAndEcho(), "errno " + std::to_string(EWOULDBLOCK));
    const long lookupMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - lookupStart)
                                  .count();
    const Latency during = measure(binder.get(), calls);

    // Descriptors free: the service accepts again and is back at its baseline.
    const long filled = static_cast<long>(idle.size());
    idle.clear();
    std::optional<ServiceStats> after = backAtBaseline(&service, *baseline, 16 * 1024);
    ASSERT_TRUE(after);
    EXPECT_EQ(lookupAndEcho(), "echo 0");
    const Latency recovered = measure(binder.get(), calls);
    EXPECT_EQ(before.failed + during.failed + recovered.failed, 0);

    Figures figures{{"descriptor_limit", kDescriptorLimit},
                    {"idle_clients", filled},
                    {"window_ms", windowMs},
                    {"service_cpu_ms_in_window", cpuInWindow},
                    {"refused_lookup_ms", lookupMs}};
    for (auto& figure : recoveryFigures(*baseline, *after, {{"before", before}, {"during", during}, {"after", recovered}})) {
        figures.push_back(figure);
    }
    printFigures("out-of-descriptors", figures);
}

}  // namespace
}  // namespace hwsched::reliability
