#include "cases.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "alloc_counter.h"
#include "daemons.h"
#include "latency.h"
#include "peer.h"
#include "run_directories.h"
#include "support/child_process.h"
#include "support/role.h"
#include "watchdog.h"

namespace hwsched::bench {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// How long one scaling or one-way run sends: long enough for a steady rate,
// short enough that the suite stays within a few minutes.
constexpr milliseconds kWindow{500};
// Round trips over which allocations are counted: enough that the stats
// queries around them fall below the counter's resolution, few enough that a
// slow peer on a loaded machine still finishes in seconds.
constexpr int64_t kAllocationCalls = 2000;
// Fewer for a large payload, whose copies are slow in unoptimised builds
// (the build's test runs every case); still enough for the table's two
// decimals.
constexpr int64_t kLargeAllocationCalls = 200;
// Also picks the iteration count at registration: the size equal to this gets 200 calls, the other
// 2000.
constexpr int kLargeAllocationSize = 65536;
// Client threads and processes of the scaling cases.
constexpr int kScales[] = {1, 2, 4, 8};

// Owns the process. Destroying an entry ends the server, so the address is of use only while the
// entry exists.
struct Server {
    testing::ChildProcess child;
    std::string address;
};

// Map nodes do not move when others are added, so address pointers handed out by SharedServer stay
// valid until the map is cleared.
std::map<std::string, Server>& Servers() {
    static std::map<std::string, Server> servers;
    return servers;
}

// Null means that Fail has already been called on state, so callers just return. The thread count
// is part of the server's key: 1 and 4 give two separate processes.
std::unique_ptr<EchoClient> ConnectOrSkip(benchmark::State& state, const Peer& peer, int threads) {
    const std::string* address = SharedServer(peer.name, threads);
    if (address == nullptr) {
        Fail(state, "server did not start");
        return nullptr;
    }
    auto client = peer.connect(*address);
    if (client == nullptr) Fail(state, "could not connect");
    return client;
}

void RoundTrip(benchmark::State& state, const Peer& peer, int size) {
    auto client = ConnectOrSkip(state, peer, 1);
    if (client == nullptr) return;
    std::string payload(static_cast<size_t>(size), 'x');
    // Made before timing starts, so that work done only on a first call stays out of the samples.
    if (!client->Call(payload)) {
        Fail(state, "first call failed");
        return;
    }
    TimeEachCall(state, [&] { return client->Call(payload); });
    // The payload counts twice, out and back: 1000 iterations of 1024 bytes give 2,048,000 bytes.
    state.SetBytesProcessed(state.iterations() * size * 2);
}

// The client's share comes from this process's own counter, the server's from the difference
// between two Stats queries around the loop.
void Allocations(benchmark::State& state, const Peer& peer, int size) {
    auto client = ConnectOrSkip(state, peer, 1);
    if (client == nullptr) return;
    std::string payload(static_cast<size_t>(size), 'x');
    // Warm up: first-use allocations (connections, buffers) are not per call.
    for (int i = 0; i < 100; ++i) {
        if (!client->Call(payload)) {
            Fail(state, "call failed");
            return;
        }
    }
    // Queried while counting is still off, as is the later query, so neither adds to the client's
    // figure. The result is checked only after the loop, once counting is off again.
    auto before = client->Stats();
    // Only the calls are counted: nothing else in this loop allocates.
    EnableAllocationCounting(true);
    // The counter is never reset between cases, so only the difference from this reading means
    // anything.
    uint64_t mine = AllocationCount();
    for (auto _ : state) {
        if (!client->Call(payload)) {
            Fail(state, "call failed");
            // Leaves the loop instead of the function, so that counting is still switched off
            // below.
            break;
        }
    }
    mine = AllocationCount() - mine;
    EnableAllocationCounting(false);
    auto after = client->Stats();
    if (!before || !after) {
        Fail(state, "server stats unavailable");
        return;
    }
    // A single stray allocation shows as 0.0005 per call over 2000 calls, and as 0.005 over 200.
    auto calls = static_cast<double>(state.iterations());
    state.counters["allocs_client"] = static_cast<double>(mine) / calls;
    // The stats query itself allocates on the server; over thousands of
    // calls it is below the counter's resolution.
    state.counters["allocs_server"] =
            static_cast<double>(after->allocations - before->allocations) / calls;
}

// Sends without waiting for replies for one window, then polls the server until its count catches
// up, so the main rate includes the time to drain what was queued.
void OneWay(benchmark::State& state, const Peer& peer) {
    auto client = ConnectOrSkip(state, peer, 1);
    if (client == nullptr) return;
    std::string payload(32, 'x');
    for (auto _ : state) {
        // The server may have counted messages of earlier runs; this baseline takes them out.
        auto before = client->Stats();
        if (!before) {
            Fail(state, "server stats unavailable");
            return;
        }
        uint64_t sent = 0;
        uint64_t start = NowNs();
        uint64_t stop = start + static_cast<uint64_t>(std::chrono::nanoseconds(kWindow).count());
        while (NowNs() < stop) {
            if (!client->SendOneWay(payload)) {
                Fail(state, "one-way send failed");
                return;
            }
            ++sent;
        }
        // Taken when the last send has returned. With 500,000 messages sent in 0.5 s and drained
        // in another 0.1 s, accepted_per_s is 1,000,000 and msgs_per_s about 833,333.
        uint64_t accepted = NowNs();
        // The rate counts a message once the server's code has seen it: ask
        // until every one has arrived, within a bound.
        uint64_t arrived = 0;
        uint64_t give_up =
                NowNs() + static_cast<uint64_t>(std::chrono::nanoseconds(kPeerTimeout).count());
        while (arrived < sent && NowNs() < give_up) {
            auto now = client->Stats();
            if (!now) {
                Fail(state, "server stats unavailable");
                return;
            }
            arrived = now->arrived - before->arrived;
        }
        uint64_t end = NowNs();
        // Only an exact match passes: a lower count means the wait ran out, a higher one that the
        // server saw messages this run did not send.
        if (arrived != sent) {
            char text[128];
            std::snprintf(text, sizeof text, "server counted %" PRIu64 " of %" PRIu64 " sent",
                          arrived, sent);
            Fail(state, text);
            return;
        }
        double seconds = static_cast<double>(end - start) * 1e-9;
        state.SetIterationTime(seconds);
        state.counters["msgs_per_s"] = static_cast<double>(sent) / seconds;
        state.counters["accepted_per_s"] =
                static_cast<double>(sent) / (static_cast<double>(accepted - start) * 1e-9);
        state.counters["sent"] = static_cast<double>(sent);
    }
}

// Closed loop on one client for kWindow; the calls made and their latencies.
struct LoadResult {
    // Can exceed ns.size(), since samples stop at the reserved capacity while calls go on being
    // counted.
    uint64_t calls = 0;
    std::vector<uint64_t> ns;
    bool ok = true;
};

// Uses one clock reading both as the end of a call and as the start of the next, so no time
// between calls goes unmeasured. A call begun before the deadline counts even when it ends after
// it.
void RunLoad(EchoClient& client, const std::string& payload, LoadResult* out) {
    out->ns.reserve(1 << 18);
    uint64_t stop = NowNs() + static_cast<uint64_t>(std::chrono::nanoseconds(kWindow).count());
    for (uint64_t now = NowNs(); now < stop;) {
        if (!client.Call(payload)) {
            out->ok = false;
            return;
        }
        uint64_t done = NowNs();
        // Room for at least 262,144 samples is reserved up front and never grown, as a
        // reallocation would land in a measured latency. Beyond that, the percentiles describe the
        // earliest calls only.
        if (out->ns.size() < out->ns.capacity()) out->ns.push_back(done - now);
        ++out->calls;
        now = done;
    }
}

// Rounds the rank down: with five samples, q 0.5 picks index 2, and q 0.99 gives 3.96 and picks
// index 3, not the largest. It reorders ns, which does not disturb a later call for another
// percentile. No samples give 0.
double PercentileOf(std::vector<uint64_t>& ns, double q) {
    if (ns.empty()) return 0;
    auto k = static_cast<size_t>(q * static_cast<double>(ns.size() - 1));
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(k), ns.end());
    return static_cast<double>(ns[k]);
}

// Divides by the nominal window, not by measured time: 100,000 calls in 500 ms are reported as
// 200,000 per second.
void ReportScaling(benchmark::State& state, uint64_t calls, double p50, double p99) {
    double seconds = duration<double>(kWindow).count();
    state.SetIterationTime(seconds);
    state.counters["calls_per_s"] = static_cast<double>(calls) / seconds;
    state.counters["p50_ns"] = p50;
    state.counters["p99_ns"] = p99;
}

// The server's pool has as many threads as there are clients, so both sides scale together.
void ScalingThreads(benchmark::State& state, const Peer& peer, int threads) {
    const std::string* address = SharedServer(peer.name, threads);
    if (address == nullptr) {
        Fail(state, "server did not start");
        return;
    }
    std::string payload(32, 'x');
    for (auto _ : state) {
        std::vector<std::unique_ptr<EchoClient>> clients;
        for (int i = 0; i < threads; ++i) {
            clients.push_back(peer.connect(*address));
            // Every client is connected and has made a call before any worker starts, which keeps
            // connection set-up out of the windows.
            if (clients.back() == nullptr || !clients.back()->Call(payload)) {
                Fail(state, "could not connect");
                return;
            }
        }
        // Sized once, before the workers start: each holds a pointer to its element, which a later
        // resize could move.
        std::vector<LoadResult> results(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            // std::thread copies its arguments, so the client and payload go by reference wrapper;
            // both outlive the join below.
            workers.emplace_back(RunLoad, std::ref(*clients[static_cast<size_t>(i)]),
                                 std::cref(payload), &results[static_cast<size_t>(i)]);
        }
        // The results are plain data without locks, so they may be read only after the join.
        for (auto& w : workers) w.join();
        uint64_t calls = 0;
        std::vector<uint64_t> all;
        for (auto& r : results) {
            if (!r.ok) {
                Fail(state, "call failed");
                return;
            }
            calls += r.calls;
            // Samples are merged before ranking, so these percentiles cover the calls of all
            // threads together, unlike those of the process variant.
            all.insert(all.end(), r.ns.begin(), r.ns.end());
        }
        ReportScaling(state, calls, PercentileOf(all, 0.5), PercentileOf(all, 0.99));
    }
}

// Each client is a load_client process that connects and warms up before it reports ready. The
// size argument of 32 matches the payload of the thread variant, so the two can be compared.
void ScalingProcesses(benchmark::State& state, const Peer& peer, int processes) {
    const std::string* address = SharedServer(peer.name, processes);
    if (address == nullptr) {
        Fail(state, "server did not start");
        return;
    }
    for (auto _ : state) {
        std::vector<testing::ChildProcess> clients;
        for (int i = 0; i < processes; ++i) {
            auto child = StartPeer("load_client", {peer.name, *address, "32"});
            if (!child) {
                Fail(state, "load client did not start");
                return;
            }
            clients.push_back(std::move(*child));
        }
        // All are released before any result is read; reading in between would make the windows
        // run one after another.
        for (auto& c : clients) c.sendLine("go");
        uint64_t calls = 0;
        double p50 = 0;
        double p99 = 0;
        for (auto& c : clients) {
            auto line = c.readLine(kPeerTimeout);
            uint64_t n = 0;
            double a = 0;
            double b = 0;
            // All three fields must parse, so a missing or cut-off line fails the case and never
            // counts as zero calls.
            if (!line || std::sscanf(line->c_str(), "%" SCNu64 " %lf %lf", &n, &a, &b) != 3) {
                Fail(state, "load client failed");
                return;
            }
            calls += n;
            // Each process reports its own percentiles; the slowest stands
            // for all.
            p50 = std::max(p50, a);
            // Two processes with p99 values of 9000 and 12000 ns give 12000.
            p99 = std::max(p99, b);
        }
        ReportScaling(state, calls, p50, p99);
    }
}

}  // namespace

// PEER ADDRESS SIZE: connects, reports ready, runs one window on "go",
// reports "CALLS P50_NS P99_NS".
HWSCHED_TEST_ROLE(load_client) {
    // Exit status 2 stands for bad arguments or an unknown peer, 1 for a failure while running.
    if (args.size() != 3) return 2;
    const Peer* peer = FindPeer(args[0]);
    if (peer == nullptr) return 2;
    auto client = peer->connect(args[1]);
    std::string payload(static_cast<size_t>(std::stoi(args[2])), 'x');
    if (client == nullptr || !client->Call(payload)) return 1;
    testing::reportReady();
    // Holds the load back until the parent has started every client. Whatever line arrives counts
    // as the go signal.
    if (!testing::readCommand()) return 1;
    LoadResult result;
    RunLoad(*client, payload, &result);
    if (!result.ok) return 1;
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 " %.0f %.0f", result.calls,
                  PercentileOf(result.ns, 0.5), PercentileOf(result.ns, 0.99));
    testing::report(line);
    while (testing::readCommand()) {
    }
    return 0;
}

namespace {
std::atomic<bool> any_failed{false};
// The case running now (cases run one at a time), for Fail's line.
std::string running_case;
}  // namespace

void Fail(benchmark::State& state, const char* message) {
    any_failed.store(true);
    // Said at once as well: Debian's Google Benchmark (1.7) ends the whole
    // run in its statistics when a case's first repetition failed, or a
    // later one failed before its loop, and then this line is all that
    // tells which case it was.
    std::fprintf(stderr, "bench: %s failed: %s\n", running_case.c_str(), message);
    state.SkipWithError(message);
}

bool AnyCaseFailed() {
    return any_failed.load();
}

// On success the returned optional owns the process, and the caller decides how long it lives.
std::optional<testing::ChildProcess> StartPeer(const std::string& role,
                                               const std::vector<std::string>& args) {
    auto child = testing::ChildProcess::spawn(role, args);
    if (!child.started()) return std::nullopt;
    if (!child.waitReady(kPeerTimeout)) {
        // The child's destructor kills and reaps it.
        std::fprintf(stderr, "bench: role %s did not get ready\n", role.c_str());
        return std::nullopt;
    }
    return child;
}

const std::string* SharedServer(const std::string& peer_name, int threads) {
    std::string key = peer_name + "/" + std::to_string(threads);
    auto& servers = Servers();
    auto it = servers.find(key);
    if (it != servers.end()) return &it->second.address;
    const Peer* peer = FindPeer(peer_name);
    if (peer == nullptr) return nullptr;
    if (peer->daemon != nullptr && peer->daemon() < 0) {
        std::fprintf(stderr, "bench: the daemon of %s did not start\n", peer->name);
        return nullptr;
    }
    std::string address = peer->address("t" + std::to_string(threads));
    auto child = StartPeer(peer->server_role, {address, std::to_string(threads)});
    if (!child) return nullptr;
    auto [pos, added] = servers.emplace(key, Server{std::move(*child), address});
    return &pos->second.address;
}

// Only looks up and never starts a server, so SharedServer has to come first with the same name
// and count. The key must be built the same way in both.
pid_t ServerPid(const std::string& peer_name, int threads) {
    auto it = Servers().find(peer_name + "/" + std::to_string(threads));
    return it == Servers().end() ? -1 : it->second.child.pid();
}

void StopServers() {
    Servers().clear();
    StopDaemons();
}

benchmark::internal::Benchmark* RegisterCase(const std::string& name,
                                             std::function<void(benchmark::State&)> run) {
    return benchmark::RegisterBenchmark(name.c_str(), [name, run](benchmark::State& state) {
        CaseWatch watch(name);
        running_case = name;
        run(state);
    });
}

// Group by group, and within a group the peers side by side, so that each
// case runs next to its baseline, on the machine as it is at that moment.
void RegisterCrossProcessCases() {
    const auto& peers = Peers();
    for (int size : {32, 1024, 4096, 16384, 65536, kLargestPayload}) {
        for (const Peer& peer : peers) {
            if ((peer.groups & kRoundTripGroup) == 0) continue;
            if (std::find(peer.sizes.begin(), peer.sizes.end(), size) == peer.sizes.end()) continue;
            const Peer* p = &peer;
            RegisterCase("roundtrip/" + std::string(p->name) + "/" + std::to_string(size),
                         [p, size](benchmark::State& s) { RoundTrip(s, *p, size); })
                    ->UseRealTime();
        }
    }
    for (const Peer& peer : peers) {
        if (!peer.one_way) continue;
        const Peer* p = &peer;
        RegisterCase("oneway/" + std::string(p->name) + "/32",
                     [p](benchmark::State& s) { OneWay(s, *p); })
                ->UseManualTime()
                ->Iterations(1);
    }
    for (int n : kScales) {
        for (const char* mode : {"threads", "procs"}) {
            for (const Peer& peer : peers) {
                if ((peer.groups & kScalingGroup) == 0) continue;
                const Peer* p = &peer;
                bool threads = std::string(mode) == "threads";
                RegisterCase(
                        "scaling/" + std::string(p->name) + "/" + mode + ":" + std::to_string(n),
                        [p, n, threads](benchmark::State& s) {
                            if (threads) {
                                ScalingThreads(s, *p, n);
                            } else {
                                ScalingProcesses(s, *p, n);
                            }
                        })
                        ->UseManualTime()
                        ->Iterations(1);
            }
        }
    }
    // Small and large payloads: a large one takes other paths (storage
    // taken over, spares).
    for (int size : {32, kLargeAllocationSize}) {
        for (const Peer& peer : peers) {
            if ((peer.groups & kAllocsGroup) == 0) continue;
            if (std::find(peer.sizes.begin(), peer.sizes.end(), size) == peer.sizes.end()) continue;
            const Peer* p = &peer;
            RegisterCase("allocs/" + std::string(p->name) + "/" + std::to_string(size),
                         [p, size](benchmark::State& s) { Allocations(s, *p, size); })
                    ->UseRealTime()
                    ->Iterations(size == kLargeAllocationSize ? kLargeAllocationCalls
                                                               : kAllocationCalls);
        }
    }
}

}  // namespace hwsched::bench
