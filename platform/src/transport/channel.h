/*
 * The byte transport under a connection: a reliable, ordered, bidirectional
 * stream between two processes that may carry a file descriptor alongside
 * its bytes. The protocol code knows only this interface, so a Unix socket, a
 * socketpair in a test, or a later shared-memory transport serve alike.
 *
 * Threading: one thread receives at a time; sends are serialised by the
 * caller (the connection's send lock). shutdown() may be called from any
 * thread and wakes a blocked receive or a wait for room.
 */
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hwsched::runtime {

// What the kernel says of the process at the other end (which source each
// side trusts: runtime/peers/identity.h): what an access decision rests on.
struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // its supplementary groups
    uint64_t key = 0;           // its process key; 0 when it could not be had
};

class Channel {
  public:
    virtual ~Channel() = default;

    // Sends what the channel takes now of iov[0..count), never waiting: the
    // count of leading bytes taken, with fd (when not -1; the channel does
    // not take it) attached to the first of them; -EAGAIN when it took none;
    // or a negative errno, -EPIPE/-ECONNRESET when the peer is gone. A frame
    // taken in part is cut on the stream until the rest follows: the caller
    // (the connection) sends nothing else in between.
    [[nodiscard]] virtual ssize_t trySend(const iovec* iov, int count, int fd) = 0;

    // Waits until the channel may take more bytes, or has failed (a send
    // then says how), or timeout_ms passes (-1: no bound). True unless the
    // time ran out.
    [[nodiscard]] virtual bool waitWritable(int timeout_ms) = 0;

    // Receives up to capacity bytes. With block, waits until some arrive.
    // Returns the count, 0 at the end of the stream, -EAGAIN when !block and
    // nothing is there, or a negative errno. A descriptor that came with the
    // bytes is stored in *fd (the caller owns it), else *fd is left alone.
    [[nodiscard]] virtual ssize_t receive(uint8_t* buffer, size_t capacity, bool block,
                                          int* fd) = 0;

    // Bounds every later blocking receive(): one that gets nothing for
    // timeout returns -EAGAIN (zero: no bound). 0 or a negative errno; a
    // channel that cannot bound its receives refuses with -EOPNOTSUPP.
    [[nodiscard]] virtual int setReceiveTimeout(std::chrono::microseconds timeout) {
        (void)timeout;
        return -EOPNOTSUPP;
    }

    // Waits until the channel has bytes (or its end) or timeout_ms passes
    // (-1: no bound). True when readable.
    [[nodiscard]] virtual bool waitReadable(int timeout_ms) = 0;

    // The descriptor an event loop watches for readability, and for room to
    // send.
    virtual int pollFd() const = 0;
    // Whether pollFd() tells of room to send. A channel whose room comes
    // back with no event on a descriptor (a ring in shared memory) says no:
    // what a connection has queued on it is then sent by a thread that waits
    // in waitWritable().
    virtual bool pollFdSignalsRoom() const { return true; }

    // Whether bytes (or the end) wait that pollFd() may not signal: asked by
    // the receiving thread before it leaves the channel to an event loop,
    // which then reads on instead. A channel whose pollFd() signals all it
    // holds says false.
    [[nodiscard]] virtual bool hasUnsignalled() { return false; }

    // Spins briefly, never sleeping, for bytes the peer is about to send;
    // true when some are there (or the end). For a thread that would
    // otherwise wait in poll on pollFd(): when it says false, pollFd()
    // signals what comes from then on. A channel with nothing to spin on
    // says false at once.
    [[nodiscard]] virtual bool spinForBytes() { return false; }
    // The same for the rest of a frame whose first bytes were received: its
    // writer is sending it, as fast as the room it is given allows.
    [[nodiscard]] virtual bool spinForRestOfFrame() { return false; }

    // Ends both directions: a blocked or later receive returns 0, a send fails.
    virtual void shutdown() = 0;

    virtual PeerCredentials credentials() const = 0;

    // The connector's side of the hello (runtime/peers/identity.h).
    // startAttesting(): from now the kernel says which process sent each
    // byte that arrives. adoptAttested(): that stops, and the sender of the
    // bytes received meanwhile becomes credentials() (no groups): 0, or
    // with credentials() unchanged STATUS_BAD_VALUE when none said who sent
    // them or two processes did, or why the sender's key could not be read
    // (-EMFILE; STATUS_DEAD_OBJECT when it is gone). A channel that cannot
    // tell refuses both.
    [[nodiscard]] virtual int startAttesting() { return -EOPNOTSUPP; }
    [[nodiscard]] virtual int adoptAttested() { return -EOPNOTSUPP; }

    // What carries the bytes, as diagnostics name it ("socket"); a channel
    // that carries them another way says so.
    virtual const char* transport() const { return "socket"; }
};

}  // namespace hwsched::runtime
