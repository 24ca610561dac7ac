/*
 * Daemons that some peers need (a message bus, a broker), run by the suite
 * for the run alone: each is a program of the machine's, started through the
 * bench_daemon role, which watches its standard output for the line that
 * says it is ready, tells the suite its pid, and stops it (SIGTERM, then
 * SIGKILL after a bound) when the suite stops its servers or dies.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hwsched::bench {

// Starts command (a program found on PATH and its arguments) once per name
// and waits, within kPeerTimeout, for a line of its standard output that
// contains ready_text. The daemon's pid; -1 when it did not start or get
// ready (and on every later call under the same name).
pid_t StartDaemon(const std::string& name, const std::vector<std::string>& command,
                  const std::string& ready_text);
// Stops every daemon started, each within a bound.
void StopDaemons();

}  // namespace hwsched::bench
