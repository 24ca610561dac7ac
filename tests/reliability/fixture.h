// The fixture of the fault, load and access tests: a service child, its
// statistics, and waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reliability_service.h"
#include "support/multiprocess.h"

namespace hwsched::reliability {

// This process's echo calls to a service: how many, how many failed, and
// their median and 99th percentile round trip.
struct Latency {
    long calls = 0;
    long failed = 0;
    long p50us = 0;
    long p99us = 0;
};
Latency measure(AIBinder* binder, int calls);
// The same on another thread, given up after `bound`: nothing when the
// calls did not all end by then (the caller must then end the service, to
// free the thread, before it returns).
std::optional<Latency> measureWithin(AIBinder* binder, int calls, std::chrono::milliseconds bound,
                                     const std::function<void()>& end_service);

using Figures = std::vector<std::pair<std::string, long>>;
// The service's descriptors, threads and resident memory at `baseline` and
// `after`, and other clients' latency in each named phase.
Figures recoveryFigures(const ServiceStats& baseline, const ServiceStats& after,
                        const std::vector<std::pair<std::string, Latency>>& phases);

// Of another process: its CPU time (user and system) and its address space.
long cpuMillis(pid_t pid);
long virtualKiB(pid_t pid);

class ReliabilityTest : public hwsched::testing::MultiProcessTest {
protected:
    // Starts the service (ready and registered when this returns non-null).
    hwsched::testing::ChildProcess* startService(uint32_t poolThreads = 4);
    // Starts the service and finds it from this process: the proxy, with the
    // service's child in *service; null when either failed.
    ndk::SpAIBinder startServiceAndFind(hwsched::testing::ChildProcess** service, uint32_t poolThreads = 4);
    std::optional<ServiceStats> stats(hwsched::testing::ChildProcess* service);
    // Stats once two answers in a row agree (the service's threads may still
    // be finishing the last call).
    std::optional<ServiceStats> settledStats(hwsched::testing::ChildProcess* service);
    // Asks for stats until `done` holds or the bound passes; the last stats.
    std::optional<ServiceStats> statsWhen(hwsched::testing::ChildProcess* service,
                                          const std::function<bool(const ServiceStats&)>& done,
                                          std::chrono::milliseconds timeout = hwsched::testing::kDefaultWait);
    // Waits for the service's descriptors and threads to be back at
    // `baseline` and checks them, and its resident memory within
    // `rssSlackKiB` where that means something; the last stats.
    std::optional<ServiceStats> backAtBaseline(hwsched::testing::ChildProcess* service, const ServiceStats& baseline,
                                               long rssSlackKiB);
    // A new client process looks the service up and calls it once: "echo
    // STATUS" when it found it, "errno N" as the failed lookup said.
    std::string lookupAndEcho();
};

}  // namespace hwsched::reliability
