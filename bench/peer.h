/*
 * A peer kind of the cross-process cases: our interface over our runtime
 * (tuned echo or plainest service), the raw Unix-socket floor, the bare ring
 * floor, or another middleware (gRPC, iceoryx, Cap'n Proto, D-Bus). Each has
 * a server role (the benchmark executable started as a child) and a client
 * that echoes payloads through it. The cases are written once against this and registered for
 * every kind that the build has.
 */
#pragma once

#include <sys/types.h>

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
// The sizes at which every peer kind is compared: 32 B, 4 KiB, 64 KiB and
// about a megabyte.
inline const std::vector<int> kComparedSizes = {32, 4096, 65536, kLargestPayload};

// The case groups a peer takes part in (bits of Peer::groups); its one-way
// case is Peer::one_way.
enum PeerGroups : unsigned {
    kRoundTripGroup = 1u << 0,  // roundtrip/PEER/SIZE, wherever the scheduler puts it
    kScalingGroup = 1u << 1,    // scaling/PEER/threads:N, procs:N
    kAllocsGroup = 1u << 2,     // allocs/PEER/SIZE
    kTwoCpuGroup = 1u << 3,     // twocpu/PEER/SIZE
    kOneCpuGroup = 1u << 4,     // onecpu/PEER/SIZE
    kPinnedGroups = kTwoCpuGroup | kOneCpuGroup,
    kEveryGroup = ~0u,
};

struct Peer {
    const char* name;         // "ours", "socket", "raw", "grpc", ...: the second word of case names
    const char* server_role;  // started as: ROLE ADDRESS THREADS
    // The address of a server instance called tag, in this run's directory.
    std::string (*address)(const std::string& tag);
    // Null when it could not connect.
    std::unique_ptr<EchoClient> (*connect)(const std::string& address);
    // Payload sizes of the round-trip cases.
    std::vector<int> sizes;
    bool one_way;     // has a one-way case
    unsigned groups;  // PeerGroups
    // A daemon that the peer's calls pass through or that its servers need
    // (a message bus, a broker): started on first use and kept until
    // StopServers(); its pid, pinned with the service in the pinned groups,
    // or -1 when it did not start. Null when there is none.
    pid_t (*daemon)();
};

struct PeerRegistration {
    explicit PeerRegistration(Peer peer);
};

// Every registered kind: "raw", "ours", "socket", then the others.
const std::vector<Peer>& Peers();
const Peer* FindPeer(const std::string& name);

// The end of every server role, once it serves: reports ready, waits until
// the suite closes its commands, and leaves without running destructors
// under the threads that are still serving.
[[noreturn]] void ServeUntilStopped();

// The control payload that asks a server for its ServerStats; no payload of
// the suite starts with this byte.
inline constexpr char kStatsQuery[] = "\x01stats";
// A server's answer to it: "ARRIVED ALLOCATIONS".
std::string FormatStats(const ServerStats& stats);
std::optional<ServerStats> ParseStats(const std::string& text);

}  // namespace hwsched::bench
