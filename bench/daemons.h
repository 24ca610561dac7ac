/*
 * Daemons that some peers need (a message bus, a broker), run by the suite
 * for the run alone: each is a program of the machine's, started through the
 * bench_daemon role, which watches its standard output for the line that
 * says it is ready, tells the suite its pid, and stops it (with its stop
 * signal, then SIGKILL after a bound) when the suite stops its servers or
 * dies, and then removes the files it leaves behind.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hwsched::bench {

struct DaemonSpec {
    std::vector<std::string> command;  // a program found on PATH and its arguments
    std::string ready_text;            // what a line of its output says once it is ready
    int stop_signal;                   // what stops it
    // Files it leaves behind (glob patterns), removed once it has stopped.
    std::vector<std::string> leftovers;
};

// Starts spec's daemon once per name and waits, within kPeerTimeout, for it
// to be ready. The daemon's pid; -1 when it did not start or get ready (and
// on every later call under the same name).
pid_t StartDaemon(const std::string& name, const DaemonSpec& spec);
// Stops every daemon started, each within a bound.
void StopDaemons();

}  // namespace hwsched::bench
