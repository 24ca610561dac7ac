/*
 * A Channel over two rings in a SharedRegion, beside the connection's Unix
 * socket. Frames travel through the rings; the socket stays for what only it
 * does:
 *   - a descriptor that goes with a frame ('D' byte with SCM_RIGHTS, sent
 *     before the frame's first record, which is marked for it);
 *   - the peer's death (end of stream, seen by the event loop, by a
 *     liveness look after each kLivenessPeriod of waiting, and by a send);
 *   - waking a reader that is not in a blocking receive (it watches the
 *     socket in an event loop or the pool): one 'W' byte while none is
 *     unread. The writer sends one only when it sets the wake line's mark
 *     (from clear), and only the reader clears it, so the bytes a reader
 *     reads never outrun the marks it cleared by more than one (a byte
 *     read before its mark is looked at). A peer that sends more loses the connection at the
 *     first drain that finds them (kMaxWakeAllowance): a flood of wake
 *     bytes costs this side one read, not a loop of reads that the peer
 *     pays for with one write each.
 * A reader in a blocking receive spins while the writer last ran on another
 * CPU, then sleeps on the ring's futex word; the writer wakes it that way.
 * pollFd() is the socket, so the event loop and the pool watch it unchanged.
 *
 * A peer that breaks the ring protocol (a counter or record that cannot be,
 * a byte on the socket that is neither 'W' nor 'D', wake bytes beyond its
 * marks, a marked record with no descriptor) ends this connection:
 * receive() and trySend() fail and the socket is shut down. A full ring makes trySend() take nothing (-EAGAIN);
 * waitWritable() sleeps on the ring's head until a quarter is free. The
 * connection above bounds how long a frame may wait (kSendStallTimeout).
 *
 * The event loop's writable watch on pollFd() (the socket) does not see the
 * ring: a frame queued behind a full ring is retried each time the loop
 * turns until the reader makes room, or the connection's send bound cuts it.
 * Only a peer that stops reading meets this, and pays with its connection.
 *
 * Threading: as Channel's. One thread receives at a time, sends are
 * serialised by the connection's send lock; shutdown() and waitReadable(0)
 * are safe from any thread.
 */
#pragma once

#include <chrono>
#include <memory>

#include "transport/channel.h"
#include "transport/shm/shared_region.h"

namespace hwsched::transport::shm {

// Descriptors received over the socket ahead of the record they belong to.
// The protocol sends one per frame and a frame's descriptor travels just
// before it, so a peer with more waiting is breaking it.
inline constexpr size_t kMaxPendingDescriptors = 2;

// Wake bytes a reader may take beyond those it has read: one for each mark
// it cleared, and one whose mark it has not looked at yet. A writer sets a
// mark (and sends its byte) only after the reader cleared the last, and
// sends that byte before it can set the next; the reader drains the socket
// after each mark it clears. So a well-behaved peer has at most three
// outstanding, just after a clear: the one it has not looked at, one in
// flight from before the last drain, and the one just cleared. Past four
// the count stops growing (a mark whose byte did not fit in the socket
// leaves one spare for good); bytes beyond what is left are a flood, and
// end the connection.
inline constexpr int kMaxWakeAllowance = 4;

enum class Side {
    kConnector,  // made the region; writes ring 0
    kAcceptor,   // took the region; writes ring 1
};

// Takes the socket channel and the region; from now on every byte sent or
// received goes through the rings.
std::unique_ptr<runtime::Channel> makeShmChannel(std::unique_ptr<runtime::Channel> socket,
                                                 SharedRegion region, Side side);

}  // namespace hwsched::transport::shm
