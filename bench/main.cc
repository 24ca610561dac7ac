// The benchmark suite, or one of its peer roles when started with
// --role=NAME (by the suite itself, through the test support's children).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>

#include "cases.h"
#include "latency.h"
#include "run_directories.h"
#include "support/role.h"
#include "watchdog.h"

int main(int argc, char** argv) {
    // A peer that goes away mid-write must fail that write, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--role=", 7) == 0) {
            return hwsched::testing::runRoleOrTests(argc, argv);
        }
    }
    hwsched::bench::SetUpRunDirectories();
    hwsched::bench::StartWatchdog();
#ifdef HWSCHED_BENCH_HAS_OURS
    hwsched::bench::RegisterInProcessCases();
#endif
    hwsched::bench::RegisterCrossProcessCases();
    hwsched::bench::RegisterPinnedCases();
#ifdef HWSCHED_BENCH_HAS_OURS
    hwsched::bench::RegisterCpuCases();
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    hwsched::bench::StopServers();
    benchmark::Shutdown();
    return hwsched::bench::AnyCaseFailed() ? 1 : 0;
}
