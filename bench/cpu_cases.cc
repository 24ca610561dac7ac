// What the transport costs in CPU: ours (shared memory) beside ours on the
// socket path, in the same run.
//
//   cpu/PEER/idle8       a service with 8 connected, idle clients (each a
//                        thread of ours that made one call and keeps its
//                        connection) over 10 s: the service's share of one CPU
//   cpu/PEER/every10ms   one call every 10 ms: the service's CPU per call
//   cpu/PEER/every100us  one call every 100 us: the same
//
// The service's CPU is the sum of its threads' time on a CPU
// (/proc/PID/task/*/schedstat, in nanoseconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "latency.h"
#include "peer.h"
#include "pinning.h"

namespace hwsched::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleWindow = std::chrono::seconds(10);
constexpr int kIdleClients = 8;
constexpr int kPacedCalls10ms = 200;
constexpr int kPacedCalls100us = 2000;

// Nanoseconds the process's threads have run.
uint64_t CpuNs(pid_t pid) {
    uint64_t total = 0;
    for (pid_t task : TasksOf(pid)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) +
                         "/schedstat");
        uint64_t ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

struct Target {
    pid_t pid = -1;
    std::unique_ptr<EchoClient> client;
};

Target Connect(benchmark::State& state, const Peer& peer) {
    Target target;
    const std::string* address = SharedServer(peer.name, 4);
    target.pid = address != nullptr ? ServerPid(peer.name, 4) : -1;
    if (target.pid <= 0) {
        Fail(state, "server did not start");
        return target;
    }
    target.client = peer.connect(*address);
    if (target.client == nullptr || !target.client->Call(std::string(32, 'x'))) {
        Fail(state, "could not call");
        target.client.reset();
    }
    return target;
}

void Idle(benchmark::State& state, const Peer& peer) {
    Target target = Connect(state, peer);
    if (!target.client) return;
    for (auto _ : state) {
        // Each thread calls once (its own call connection), then idles with
        // the connection kept until the window ends.
        std::mutex mutex;
        std::condition_variable changed;
        int connected = 0;
        bool done = false;
        bool ok = true;
        std::vector<std::thread> clients;
        for (int i = 0; i < kIdleClients; ++i) {
            clients.emplace_back([&] {
                const bool called = target.client->Call(std::string(32, 'x'));
                std::unique_lock<std::mutex> lock(mutex);
                if (!called) ok = false;
                ++connected;
                changed.notify_all();
                changed.wait(lock, [&] { return done; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return connected == kIdleClients; });
        }
        // Settled: the calls' own work is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t before = CpuNs(target.pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(kIdleWindow);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t used = CpuNs(target.pid) - before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        for (std::thread& client : clients) client.join();
        if (!ok) {
            Fail(state, "a client's call failed");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100.0 * static_cast<double>(used) * 1e-9 / seconds;
    }
}

void Paced(benchmark::State& state, const Peer& peer, std::chrono::microseconds every, int calls) {
    Target target = Connect(state, peer);
    if (!target.client) return;
    const std::string payload(32, 'x');
    for (auto _ : state) {
        const uint64_t before = CpuNs(target.pid);
        const auto start = Clock::now();
        auto next = start;
        for (int i = 0; i < calls; ++i) {
            next += every;
            std::this_thread::sleep_until(next);
            if (!target.client->Call(payload)) {
                Fail(state, "call failed");
                return;
            }
        }
        const uint64_t used = CpuNs(target.pid) - before;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["cpu_ns_per_call"] = static_cast<double>(used) / calls;
    }
}

}  // namespace

void RegisterCpuCases() {
    for (const char* name : {"ours", "socket"}) {
        const Peer* peer = FindPeer(name);
        if (peer == nullptr) continue;
        const std::string suffix = std::string("/") + name + "/";
        // Once each, whatever the repetitions: the idle case alone is 10 s.
        RegisterCase("cpu" + suffix + "idle8", [peer](benchmark::State& s) { Idle(s, *peer); })
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(1);
        RegisterCase("cpu" + suffix + "every10ms",
                     [peer](benchmark::State& s) {
                         Paced(s, *peer, std::chrono::milliseconds(10), kPacedCalls10ms);
                     })
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(1);
        RegisterCase("cpu" + suffix + "every100us",
                     [peer](benchmark::State& s) {
                         Paced(s, *peer, std::chrono::microseconds(100), kPacedCalls100us);
                     })
                ->UseManualTime()
                ->Iterations(1);
    }
}

}  // namespace hwsched::bench
