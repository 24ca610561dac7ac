/*
 * A peer kind of the cross-process cases: our interface over our runtime,
 * the raw Unix-socket floor, or the gRPC peer. Each has a server role (the
 * benchmark executable started as a child) and a client that echoes payloads
 * through it. The cases are written once against this and registered for
 * every kind that the build has.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::bench {

// What a server has seen, asked for by a two-way query after the calls.
struct ServerStats {
    uint64_t arrived = 0;      // one-way messages that reached the server's code
    uint64_t allocations = 0;  // heap allocations in the server process
};

// One client connection; used by one thread at a time.
class EchoClient {
  public:
    virtual ~EchoClient() = default;
    // Sends payload and waits for the echo; false when the call failed or the
    // answer was not the payload's size.
    virtual bool Call(const std::string& payload) = 0;
    // Sends payload one way; false when the sender refused it.
    virtual bool SendOneWay(const std::string& payload) = 0;
    virtual std::optional<ServerStats> Stats() = 0;
};

// The largest round trip's payload: about a megabyte, within the largest
// transaction once the parcel's own bytes are added.
inline constexpr int kLargestPayload = (1 << 20) - 8192;

struct Peer {
    const char* name;         // "ours", "socket", "raw", "grpc": the second word of case names
    const char* server_role;  // started as: ROLE ADDRESS THREADS
    // The address of a server instance called tag, in this run's directory.
    std::string (*address)(const std::string& tag);
    // Null when it could not connect.
    std::unique_ptr<EchoClient> (*connect)(const std::string& address);
    // Payload sizes of the round-trip cases.
    std::vector<int> sizes;
    bool one_way;  // has a one-way case
};

struct PeerRegistration {
    explicit PeerRegistration(Peer peer);
};

// Every registered kind: "raw", "ours", "socket", then the others.
const std::vector<Peer>& Peers();
const Peer* FindPeer(const std::string& name);

// The control payload that asks a server for its ServerStats; no payload of
// the suite starts with this byte.
inline constexpr char kStatsQuery[] = "\x01stats";
// A server's answer to it: "ARRIVED ALLOCATIONS".
std::string FormatStats(const ServerStats& stats);
std::optional<ServerStats> ParseStats(const std::string& text);

}  // namespace hwsched::bench
