/* The process that `stats` and `monitor` ask: an instance it serves or its
 * pid, and their failures in words. */
#pragma once

#include <android/binder_status.h>

#include <CLI/CLI.hpp>

#include <sys/types.h>
#include <chrono>
#include <string>

namespace hwsched::cli {

struct DiagnosticsTarget {
    std::string instance;  // as given (a short or full name), or empty
    pid_t pid = 0;         // when given instead

    /* The full instance name, or null for a pid. */
    std::string resolved() const;
    const char* instanceOrNull(const std::string& resolved) const {
        return pid > 0 ? nullptr : resolved.c_str();
    }
    std::string describe() const;
};

/* Adds [INSTANCE] and --pid PID (one of them; the default instance without
 * either), and --system. */
void addTargetOptions(CLI::App& command, DiagnosticsTarget* target);

/* Why asking the target failed, in a line; `timeout` is the bound it had to
 * answer in. */
std::string describeDiagnosticsFailure(const DiagnosticsTarget& target, binder_status_t status,
                                       std::chrono::milliseconds timeout);

/* The exit code of a failure to ask: kExitTimedOut for a target that did
 * not answer in time, else kExitFailure. */
int diagnosticsFailureExit(binder_status_t status);

}  // namespace hwsched::cli
