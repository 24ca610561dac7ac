/*
 * Collects the peer kinds in one ranked list as their static registration objects are constructed,
 * and holds the servers' common ending and stats text.
 */
#include "peer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "support/role.h"

namespace hwsched::bench {
namespace {

// Built on first use, since registrations in other source files may run before this file's own
// statics.
std::vector<Peer>& Registered() {
    static std::vector<Peer> peers;
    return peers;
}

// Baseline before what is measured against it: raw, ours, plain, socket,
// then the others.
int Rank(const Peer& peer) {
    std::string name = peer.name;
    return name == "raw" ? 0 : name == "ours" ? 1 : name == "plain" ? 2 : name == "socket" ? 3 : 4;
}

}  // namespace

PeerRegistration::PeerRegistration(Peer peer) {
    auto& peers = Registered();
    // Stops at the first higher rank, so equal ranks keep registration order: ours (1) goes
    // between raw (0) and plain (2).
    auto pos = std::find_if(peers.begin(), peers.end(),
                            [&](const Peer& p) { return Rank(p) > Rank(peer); });
    peers.insert(pos, std::move(peer));
}

const std::vector<Peer>& Peers() {
    return Registered();
}

const Peer* FindPeer(const std::string& name) {
    for (const auto& peer : Registered()) {
        if (name == peer.name) return &peer;
    }
    return nullptr;
}

void ServeUntilStopped() {
    testing::reportReady();
    while (testing::readCommand()) {
    }
    // _Exit does not flush stdio buffers.
    std::fflush(stdout);
    std::_Exit(0);
}

std::string FormatStats(const ServerStats& stats) {
    // Two 20-digit counts, a space and the terminator need 42 bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64, stats.arrived, stats.allocations);
    return text;
}

std::optional<ServerStats> ParseStats(const std::string& text) {
    ServerStats stats;
    // Text with one number converts 1 field and gives nullopt.
    if (std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64, &stats.arrived, &stats.allocations) !=
        2) {
        return std::nullopt;
    }
    return stats;
}

}  // namespace hwsched::bench
