/*
 * `hwsched bridge import`: a stand-in in the local registry for each far
 * instance.
 *
 * Each imported instance has a link process of its own (`bridge link`, a
 * child of the importer): it dials the exporter, opens the link, registers
 * the stand-in and serves it. When the link ends (the far service or the
 * exporter died, or the connection was lost beyond the keepalive bound),
 * the link process exits: its stand-in, and every object that came over the
 * link, dies with it, as any local service's objects die with their
 * process, so clients' death recipients fire once and their calls in flight
 * fail with STATUS_DEAD_OBJECT. The importer then starts the link anew,
 * which dials with backoff and registers a new stand-in once the far
 * instance answers again.
 */
#pragma once

#include "credentials.h"

#include <chrono>
#include <string>
#include <vector>

namespace hwsched::bridge {

struct ImportOptions {
    std::string connect;
    TlsFiles tls;
    std::string server_name;  // the name the exporter's certificate must carry; the host if empty
    uint32_t max_calls = 0;
    std::chrono::milliseconds call_timeout{0};
    std::chrono::milliseconds keepalive{0};
    uint32_t attempts = 0;  // failed dials in a row before giving up; 0: never
    bool system = false;
};

// The exit code of a link process that gave up dialling.
inline constexpr int kExitGaveUp = 1;
// The exit code of a link process whose link ended after it had registered.
inline constexpr int kExitLinkEnded = 3;

// One link process: `remote` imported as `local`.
int runLink(const ImportOptions& options, const std::string& remote, const std::string& local);

// The importer: a link process for each "REMOTE=LOCAL" pair, started again
// whenever its link ends; until SIGINT or SIGTERM (blocked by the caller).
// `relay` is the command line that each link process gets after its
// program, before the pair.
int runImport(const std::vector<std::pair<std::string, std::string>>& pairs,
              const std::vector<std::string>& relay);

}  // namespace hwsched::bridge
