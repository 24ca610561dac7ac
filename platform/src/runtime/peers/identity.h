/*
 * Who a peer is: the process the kernel names on the connection, never a
 * number the peer chose.
 *
 * A process is known by its key: its pid and its start time (field 22 of
 * /proc/PID/stat), packed into 64 bits. A pid is reused once its process is
 * gone; the pair is not, for as long as the machine runs. Every table that
 * holds something of a peer's (the peer table, exports, proxies, tickets,
 * per-peer limits) is keyed by it, and the wire names a third process by
 * it (a reference passed on, a ticket's holder, a redemption's issuer), so
 * that no process can take, shadow, block or spend as another.
 *
 * What each side trusts, and why:
 *   The acceptor trusts SO_PEERCRED of the accepted connection: the kernel
 *   recorded the pid, uid and gid of the process that connected, and the
 *   groups, when it connected; the start time is read right after the
 *   accept. A connector cannot choose any of it. (The start time is that of
 *   whatever process has the pid when it is read: a connector gone before
 *   then, whose pid a new process took meanwhile, would be taken for that
 *   process. That needs the whole pid space to wrap while the connection
 *   waits to be accepted; the kernel here has no pidfd of the peer to close
 *   the gap.)
 *   The connector trusts the credentials the kernel attached to the hello
 *   reply (SCM_CREDENTIALS, with SO_PASSCRED set on its socket before the
 *   hello left): those of the process that wrote the reply, which is the one
 *   that accepted and serves. It does not trust SO_PEERCRED there: a socket
 *   that another process made and handed over (a service manager's socket
 *   for activation) shows its maker, not the server. Its uid is what the
 *   registry's mutual check compares with the name's owner.
 *   Neither side takes the nonce in a hello for who the other is. It is
 *   the session number of the runtime inside its process: a peer is the
 *   pair (key, nonce), so a second hello of a known process with another
 *   nonce is another session of that same process (a second runtime in it,
 *   or the image it replaced itself with), and a process that says someone
 *   else's nonce only ever makes a session of its own. An admitted hello's
 *   reply carries the acceptor's nonce, so that the connector's record of
 *   the acceptor is the one the acceptor's own hellos name; a refusal
 *   carries none. Knowing a nonce gives nothing: it names a session only
 *   together with its process's key.
 *   A process that hands its connection to another lets that one speak as
 *   itself: that is its own choice, as with any descriptor it gives away.
 */
#pragma once

#include "os/process.h"

namespace hwsched::runtime {

// The key itself is made in the operating-system layer (os/process.h),
// which the transport reads it with.
using os::pidOfKey;
using os::processKey;
using os::processKeyOf;
using os::readProcessKey;

}  // namespace hwsched::runtime
