/*
 * The shared path's part in the hello: whether this process offers and
 * takes it, and the region a connector offers. The handshake (runtime/)
 * moves a connection onto the rings once both sides agreed.
 */
#pragma once

#include <optional>

#include "os/unique_fd.h"
#include "transport/shm/shared_region.h"

namespace hwsched::transport::shm {

// The environment variable that chooses the transport between processes:
// unset (or anything else) for shared memory, "socket" for the socket path
// alone (for comparison and diagnosis).
inline constexpr const char* kTransportVariable = "HWSCHED_TRANSPORT";
// Set to 1, a line on stderr says which path each new connection takes.
inline constexpr const char* kTransportDebugVariable = "HWSCHED_TRANSPORT_DEBUG";

// Read once per process.
bool sharedTransportEnabled();
bool transportDebugEnabled();

// A connector's offer: a region and the descriptor that goes with its hello.
// Empty when the process does not offer the shared path, is at
// kMaxSharedRegions, or could not make a region (the socket path serves).
struct Offer {
    std::optional<SharedRegion> region;
    os::UniqueFd fd;
};
Offer makeOffer();

// The acceptor's side: the region a hello offered, when this process takes
// the shared path and the region passes its checks.
std::optional<SharedRegion> takeOffer(os::UniqueFd fd);

}  // namespace hwsched::transport::shm
