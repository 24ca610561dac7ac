#include "peer.h"

#include <cinttypes>
#include <cstdio>

namespace hwsched::bench {
namespace {

std::vector<Peer>& Registered() {
    static std::vector<Peer> peers;
    return peers;
}

}  // namespace

PeerRegistration::PeerRegistration(Peer peer) {
    auto& peers = Registered();
    // The floor first: the report reads each baseline before its ratios.
    if (std::string(peer.name) == "raw") {
        peers.insert(peers.begin(), std::move(peer));
    } else {
        peers.push_back(std::move(peer));
    }
}

const std::vector<Peer>& Peers() { return Registered(); }

const Peer* FindPeer(const std::string& name) {
    for (const auto& peer : Registered()) {
        if (name == peer.name) return &peer;
    }
    return nullptr;
}

std::string FormatStats(const ServerStats& stats) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64, stats.arrived, stats.allocations);
    return text;
}

std::optional<ServerStats> ParseStats(const std::string& text) {
    ServerStats stats;
    if (std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64, &stats.arrived, &stats.allocations) != 2) {
        return std::nullopt;
    }
    return stats;
}

}  // namespace hwsched::bench
