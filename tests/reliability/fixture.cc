#include "fixture.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace hwsched::reliability {

using hwsched::testing::ChildProcess;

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
    result.p50us = micros[micros.size() / 2];
    result.p99us = micros[micros.size() * 99 / 100];
    return result;
}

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

ChildProcess* ReliabilityTest::startService(uint32_t poolThreads) {
    return spawnReady("reliability_service", {std::to_string(poolThreads)});
}

ndk::SpAIBinder ReliabilityTest::startServiceAndFind(ChildProcess** service, uint32_t poolThreads) {
    *service = startService(poolThreads);
    return *service != nullptr ? findService() : nullptr;
}

std::optional<ServiceStats> ReliabilityTest::stats(ChildProcess* service) {
    if (!service->sendLine("stats")) return std::nullopt;
    std::optional<std::string> line = service->readLine();
    return line ? ServiceStats::parse(*line) : std::nullopt;
}

std::optional<ServiceStats> ReliabilityTest::settledStats(ChildProcess* service) {
    std::optional<ServiceStats> previous = stats(service);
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
        if (!last || done(*last) || std::chrono::steady_clock::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace hwsched::reliability
