/*
 * The directories of one suite run, made fresh when it starts and removed
 * when it ends: the service registry (named by HWSCHED_REGISTRY_DIR for this
 * process and every peer it starts) and, apart from it, the raw and gRPC
 * peers' sockets.
 */
#pragma once

#include <chrono>
#include <string>

namespace hwsched::bench {

// How long a peer process may take to get ready, to answer, or to exit.
// Generous, since the machine is shared; a peer that misses it fails the
// case, never hangs the run.
inline constexpr std::chrono::milliseconds kPeerTimeout{20000};

// Makes both directories; call before anything reads the registry's
// location. They go when the process exits.
void SetUpRunDirectories();
// Where the raw and gRPC peers put their sockets.
const std::string& SocketDirectory();

}  // namespace hwsched::bench
