/*
 * Starts and observes a service in a child process, so that tests can compare its state before,
 * during and after a disturbance. Statistics travel as text: one command line goes to the child
 * and one line comes back, and the waiting helpers repeat that exchange until a condition holds or
 * time runs out. Latency comes from timed echo calls, CPU time and virtual size from /proc. Fresh
 * lookups run in a client process of their own.
 */
#include "fixture.h"

#include <android/binder_manager.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

HWSCHED_TEST_ROLE(lookup_client) {
    // A failed lookup gives only a null binder and its reason is read from errno, so no older
    // value may be left there.
    errno = 0;
    ndk::SpAIBinder found(AServiceManager_checkService(hwsched::reliability::kInstance));
    if (found.get() == nullptr) {
        hwsched::testing::report("errno " + std::to_string(errno));
        return 0;
    }
    int32_t answer = 0;
    hwsched::testing::report("echo " + std::to_string(hwsched::reliability::echo(found.get(), 1, &answer)));
    return 0;
}

namespace hwsched::reliability {

using hwsched::testing::ChildProcess;

// Calls run one after another, and a wrong answer counts as failed just like a bad status. The
// count must be at least 1, since the percentiles index the sorted times.
Latency measure(AIBinder* binder, int calls) {
    std::vector<long> micros;
    Latency result;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        int32_t answer = 0;
        const binder_status_t status = echo(binder, i, &answer);
        const auto took = std::chrono::steady_clock::now() - start;
        micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        ++result.calls;
        result.failed += status != STATUS_OK || answer != i + 1;
    }
    std::sort(micros.begin(), micros.end());
    // With 2000 calls these are elements 1000 and 1980 of the sorted times; with a single call
    // both are element 0.
    result.p50us = micros[micros.size() / 2];
    result.p99us = micros[micros.size() * 99 / 100];
    return result;
}

// end_service must make a blocked call return: the thread writes to locals of this function, so it
// is joined in either case. A run that passes the bound gives nullopt, even if its calls finish
// afterwards.
std::optional<Latency> measureWithin(AIBinder* binder, int calls, std::chrono::milliseconds bound,
                                     const std::function<void()>& end_service) {
    Latency latency;
    hwsched::testing::Event done;
    std::thread caller([&] {
        latency = measure(binder, calls);
        done.notify();
    });
    const bool ended = done.waitFor(bound);
    if (!ended) end_service();  // frees a call left waiting
    caller.join();
    if (!ended) return std::nullopt;
    return latency;
}

Figures recoveryFigures(const ServiceStats& baseline, const ServiceStats& after,
                        const std::vector<std::pair<std::string, Latency>>& phases) {
    Figures figures{{"fds_before", baseline.fds},          {"fds_after", after.fds},
                    {"threads_before", baseline.threads},  {"threads_after", after.threads},
                    {"rss_before_kib", baseline.rssKiB},   {"rss_after_kib", after.rssKiB}};
    for (const auto& [phase, latency] : phases) {
        figures.emplace_back("p50_us_" + phase, latency.p50us);
        figures.emplace_back("p99_us_" + phase, latency.p99us);
    }
    return figures;
}

long cpuMillis(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command (which may hold spaces) start after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the ')' and the space after it, so the first word read is field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) stime = std::stol(field);
    }
    // Converts clock ticks to milliseconds: at 100 ticks a second, 7 + 3 ticks give 100.
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

long virtualKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching backwards from position 0 matches only at the start of the line. stol skips
        // the blanks after the key and stops before the unit.
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

ChildProcess* ReliabilityTest::startService(uint32_t poolThreads) {
    return spawnReady("reliability_service", {std::to_string(poolThreads)});
}

ndk::SpAIBinder ReliabilityTest::startServiceAndFind(ChildProcess** service, uint32_t poolThreads) {
    *service = startService(poolThreads);
    return *service != nullptr ? findService() : nullptr;
}

// Takes the next line as the answer, so any earlier line from the child must have been read
// already.
std::optional<ServiceStats> ReliabilityTest::stats(ChildProcess* service) {
    if (!service->sendLine("stats")) return std::nullopt;
    std::optional<std::string> line = service->readLine();
    return line ? ServiceStats::parse(*line) : std::nullopt;
}

std::optional<ServiceStats> ReliabilityTest::settledStats(ChildProcess* service) {
    std::optional<ServiceStats> previous = stats(service);
    // Settled means two readings in a row with equal descriptors, threads, references and held
    // count; resident memory is left out.
    return statsWhen(service, [&](const ServiceStats& s) {
        const bool same = previous && s.fds == previous->fds && s.threads == previous->threads &&
                          s.rootRefs == previous->rootRefs && s.held == previous->held;
        previous = s;
        return same;
    });
}

std::optional<ServiceStats> ReliabilityTest::statsWhen(ChildProcess* service,
                                                       const std::function<bool(const ServiceStats&)>& done,
                                                       std::chrono::milliseconds timeout) {
    // The service settles on its own threads and has no event to wait for
    // from outside; ask again until it has settled, within the bound.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<ServiceStats> last;
    for (;;) {
        last = stats(service);
        // On timeout the last reading is returned although the condition does not hold, so callers
        // must check the values themselves; nullopt means that no reading came back.
        if (!last || done(*last) || std::chrono::steady_clock::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<ServiceStats> ReliabilityTest::backAtBaseline(ChildProcess* service, const ServiceStats& baseline,
                                                            long rssSlackKiB) {
    std::optional<ServiceStats> after = statsWhen(service, [&](const ServiceStats& s) {
        return s.fds == baseline.fds && s.threads == baseline.threads;
    });
    if (!after) {
        ADD_FAILURE() << "the service answers no more";
        return after;
    }
    // Checked again because the wait may have ended by timeout; a mismatch then shows which figure
    // did not return.
    EXPECT_EQ(after->fds, baseline.fds);
    EXPECT_EQ(after->threads, baseline.threads);
    if (residentMemoryIsMeaningful()) {
        EXPECT_LE(after->rssKiB - baseline.rssKiB, rssSlackKiB);
    }
    return after;
}

std::string ReliabilityTest::lookupAndEcho() {
    ChildProcess& client = spawn("lookup_client");
    std::optional<std::string> line = client.readLine();
    (void)client.waitExit();
    return line.value_or("no answer");
}

}  // namespace hwsched::reliability
