#include "fixture.h"

#include <thread>

namespace hwsched::reliability {

using hwsched::testing::ChildProcess;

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
