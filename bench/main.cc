// The benchmark suite, or one of its peer roles when started with
// "--role NAME ARGS...".
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cases.h"
#include "child.h"
#include "latency.h"
#include "roles.h"

int main(int argc, char** argv) {
    // A peer that goes away mid-write must fail that write, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
        auto role = hwsched::bench::FindRole(argv[2]);
        if (role == nullptr) {
            std::fprintf(stderr, "bench: unknown role %s\n", argv[2]);
            return 2;
        }
        return role(std::vector<std::string>(argv + 3, argv + argc));
    }
    // Before anything reads the registry's location.
    hwsched::bench::RunDirectory();
#ifdef HWSCHED_BENCH_HAS_OURS
    hwsched::bench::RegisterInProcessCases();
#endif
    hwsched::bench::RegisterCrossProcessCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    hwsched::bench::StopServers();
    benchmark::Shutdown();
    return hwsched::bench::AnyCaseFailed() ? 1 : 0;
}
