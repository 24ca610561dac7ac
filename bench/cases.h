/*
 * Registration of the suite's cases with Google Benchmark. Names are
 * GROUP/PEER/PARAMETER; the report pairs each case with the raw case of the
 * same group and parameter.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace hwsched::bench {

// Registers a case under name; while it runs, the watchdog bounds it.
benchmark::internal::Benchmark* RegisterCase(const std::string& name,
                                             std::function<void(benchmark::State&)> run);

// Cross-process cases for every peer kind: round trip by payload size,
// one-way stream, scaling by threads and by processes, allocations.
void RegisterCrossProcessCases();
// Round trips with the client and the service pinned to two CPUs, and to
// one, for every peer kind that has them.
void RegisterPinnedCases();
// In-process cases of our interface; defined only when the build has it.
void RegisterInProcessCases();
// CPU cases of our interface on either path; defined only when the build
// has it.
void RegisterCpuCases();

// A server of peer kind name with a pool of threads, started on first use
// and kept until StopServers(); its address, or null when it did not start.
const std::string* SharedServer(const std::string& peer, int threads);
// The process of that server, once started; -1 when there is none.
pid_t ServerPid(const std::string& peer, int threads);
void StopServers();

// Starts the suite's executable as ROLE with args and waits, within
// kPeerTimeout, for it to be ready; null when it did not start or get ready.
std::optional<testing::ChildProcess> StartPeer(const std::string& role,
                                               const std::vector<std::string>& args);

}  // namespace hwsched::bench
