// Round trips with the threads placed, as under taskset, for every peer kind
// that has them:
//
//   twocpu/PEER/SIZE   this process on one CPU, the service's processes
//                      (and its daemon, if any) on another
//   onecpu/PEER/SIZE   all of them on one CPU
//
// The client connects once it is placed, so that threads it starts for the
// connection are placed with it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cases.h"
#include "latency.h"
#include "peer.h"
#include "pinning.h"

namespace hwsched::bench {
namespace {

// A service's pool, as a user's service has.
constexpr int kPinnedThreads = 4;
// Each repetition of a case runs at least this long: enough calls for a p99
// at every size, short enough for the suite's bound with every peer.
constexpr double kPinnedMinTime = 0.25;

void Pinned(benchmark::State& state, const Peer& peer, int size, bool one_cpu) {
    const std::string* address = SharedServer(peer.name, kPinnedThreads);
    if (address == nullptr) {
        Fail(state, "server did not start");
        return;
    }
    std::vector<pid_t> service{ServerPid(peer.name, kPinnedThreads)};
    if (peer.daemon != nullptr) service.push_back(peer.daemon());
    int mine = 0;
    int other = 0;
    if (!TwoCpus(&mine, &other)) {
        Fail(state, "this process may run on one CPU only");
        return;
    }
    Pinning pinning(mine, one_cpu ? mine : other, service);
    if (!pinning.ok()) {
        Fail(state, "could not pin");
        return;
    }
    auto client = peer.connect(*address);
    const std::string payload(static_cast<size_t>(size), 'x');
    if (client == nullptr || !client->Call(payload)) {
        Fail(state, "could not call");
        return;
    }
    TimeEachCall(state, [&] { return client->Call(payload); });
    state.SetBytesProcessed(state.iterations() * size * 2);
}

}  // namespace

// Size by size, and within a size the peers side by side.
void RegisterPinnedCases() {
    for (bool one_cpu : {false, true}) {
        for (int size : kComparedSizes) {
            for (const Peer& peer : Peers()) {
                if ((peer.groups & (one_cpu ? kOneCpuGroup : kTwoCpuGroup)) == 0 ||
                    std::find(peer.sizes.begin(), peer.sizes.end(), size) == peer.sizes.end()) {
                    continue;
                }
                const Peer* p = &peer;
                RegisterCase(
                        std::string(one_cpu ? "onecpu/" : "twocpu/") + p->name + "/" +
                                std::to_string(size),
                        [p, size, one_cpu](benchmark::State& s) { Pinned(s, *p, size, one_cpu); })
                        ->UseRealTime()
                        ->MinTime(kPinnedMinTime);
            }
        }
    }
}

}  // namespace hwsched::bench
