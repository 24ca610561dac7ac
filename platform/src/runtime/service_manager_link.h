// What a service manager such as systemd hands a service and expects from
// it, written here without its client library:
//   - readiness and stopping notices: one datagram "READY=1" or
//     "STOPPING=1" to the socket NOTIFY_SOCKET names (a path, or an
//     abstract name written with a leading '@');
//   - sockets it made and listens on, for socket activation: descriptors 3
//     to 3+LISTEN_FDS-1, meant for the process LISTEN_PID, named by
//     LISTEN_FDNAMES (names separated by ':').
// HWSCHED_NOTIFY=0 turns the notices off for a process that sends its own.
//
// Threads: every call is safe from any thread.
#pragma once

#include <string_view>

#include "os/unique_fd.h"

namespace hwsched::runtime {

inline constexpr const char* kNotifyOptOutVariable = "HWSCHED_NOTIFY";

// Sends one notice; false when there is no notify socket, notices are off,
// or the send failed. It never blocks: a socket whose queue stays full for
// kNotifySendBound loses the notice, one that is gone or is no socket fails
// at once. Call it with no lock of the runtime's held.
bool notifyServiceManager(std::string_view state);

// The listening socket handed in for `instance`: the one named after it,
// else the only one when exactly one came with no name of an instance.
// Each is handed out once; invalid when there is none. Only listening Unix
// stream sockets are taken: any other handed descriptor is logged (its
// number and what it is), closed, and never served.
os::UniqueFd takeActivationSocket(std::string_view instance);

}  // namespace hwsched::runtime
