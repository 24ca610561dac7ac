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
