// The fixture of the fault, load and access tests: a service child, its
// statistics, and waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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
};

}  // namespace hwsched::reliability
