/*
 * `hwsched bridge export`: serves the Bridge service for the instances it
 * was given. Each Link an importer opens is checked against the bridge
 * policy (the client's certificate name), then joined to the instance as a
 * local client of it: the service sees the bridge's process as its caller.
 * The link ends when the importer goes (its stream ends, or keepalive finds
 * it unreachable) or when the service's process dies; either way the other
 * side learns it from the end of the stream.
 */
#pragma once

#include "credentials.h"

#include <chrono>
#include <string>
#include <vector>

namespace hwsched::bridge {

struct ExportOptions {
    std::string listen;
    std::vector<std::string> instances;  // full names
    TlsFiles tls;
    uint32_t max_calls = 0;
    std::chrono::milliseconds call_timeout{0};
    std::chrono::milliseconds keepalive{0};
};

// Runs until SIGINT or SIGTERM (which the caller has blocked); the exit code.
int runExport(const ExportOptions& options);

}  // namespace hwsched::bridge
