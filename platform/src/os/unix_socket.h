// Unix stream sockets: the operating-system half of the transport.
//
// Every socket made here is close-on-exec, every send is MSG_NOSIGNAL (a
// closed peer is -EPIPE, never SIGPIPE), and every descriptor received is
// close-on-exec and owned by a UniqueFd from the moment it arrives.
//
// Paths: a path of any length works. One that does not fit in sun_path is
// reached through its directory: the directory is opened and the socket is
// bound or connected as "/proc/self/fd/N/<name>". That touches neither the
// working directory nor the umask, which are shared by every thread of the
// process, so these calls are safe to make from any thread. The last
// component alone must fit, which 80 bytes always do.
//
// Permissions: a listening socket's file is mode 0600 from the moment it
// exists. The socket's mode is set with fchmod() before bind(), and bind()
// creates the file with that mode less the umask, so it is never open to
// others even for an instant, and the process-wide umask is never changed.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "os/result.h"
#include "os/unique_fd.h"
#include "os/wait.h"

namespace hwsched::os {

// The most descriptors one message carries, sent or received. Each received
// descriptor takes a slot in our descriptor table before we have looked at
// the message, so a peer must not be able to fill the table with one send;
// the transport needs one or two per message (a dump's output, a passed fd).
inline constexpr size_t kMaxFdsPerMessage = 16;

// Connections the kernel queues for a listener before accept() takes them.
// A burst of clients starting at once must not see ECONNREFUSED while the
// acceptor is busy; the kernel caps the value at net.core.somaxconn anyway.
inline constexpr int kListenBacklog = 128;

// Binds a new socket at `path` and listens on it. Fails with -EADDRINUSE when
// something exists at the path: removing a stale socket is the caller's call.
[[nodiscard]] Result<UniqueFd> listenUnix(const std::string& path, int backlog = kListenBacklog);
// The same for `name` (one path component) inside the directory `dirFd`.
[[nodiscard]] Result<UniqueFd> listenUnixAt(int dirFd, const std::string& name, int backlog = kListenBacklog);

// Connects a new blocking socket to the listener at `path` (or `name` in
// `dirFd`). -ENOENT when nothing is there, -ECONNREFUSED when nobody listens.
[[nodiscard]] Result<UniqueFd> connectUnix(const std::string& path);
[[nodiscard]] Result<UniqueFd> connectUnixAt(int dirFd, const std::string& name);

// Takes the next connection from `listener`; the new socket is blocking.
[[nodiscard]] Result<UniqueFd> acceptUnix(int listener);

// Two connected sockets, for tests and for in-process peers.
struct SocketPair {
    UniqueFd first;
    UniqueFd second;
};
[[nodiscard]] Result<SocketPair> socketPair();

// Who is at the other end of a connected socket, as the kernel recorded it
// when the connection was made (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};
[[nodiscard]] Result<PeerCredentials> peerCredentials(int socket);
// With `on`, the kernel attaches to every message that arrives on `socket`
// the pid, uid and gid of the process that sent it (SO_PASSCRED), for
// receiveMessage() to give. A sender may claim only its own (root: any),
// and one that claims nothing gets its own attached.
[[nodiscard]] binder_status_t setPassCredentials(int socket, bool on);
// The supplementary groups of that process, at the same moment (SO_PEERGROUPS).
[[nodiscard]] Result<std::vector<gid_t>> peerGroups(int socket);

// Sends the bytes of `buffers[0..count)` as one message, in order, with one
// sendmsg on the common path; `fds` (at most kMaxFdsPerMessage, each
// borrowed) travel with its first byte. Returns once every byte is queued.
// A short send (signal, full buffer on a non-blocking socket) goes on with the
// rest, waiting up to `timeout` each time for room. STATUS_TIMED_OUT or any
// other failure after the first byte left means the stream is cut inside a
// message: the caller closes the connection.
[[nodiscard]] binder_status_t sendMessage(int socket, const iovec* buffers, size_t count,
                                          const int* fds = nullptr, size_t fdCount = 0,
                                          std::chrono::milliseconds timeout = kWaitForever);

// One sendmsg that does not wait: the count of leading bytes of
// `buffers[0..count)` the socket took (`fds` went with the first of them),
// or -EAGAIN when it took none. For a sender that queues what is left and
// sends it when the socket has room; the message is then cut until it has.
[[nodiscard]] Result<size_t> sendSome(int socket, const iovec* buffers, size_t count, const int* fds = nullptr,
                                      size_t fdCount = 0);

// Receives with one recvmsg into `buffer` (at most `size` bytes; size > 0):
// the byte count, 0 when the peer has closed its end. Descriptors that came
// with these bytes are appended to `*fds`; with `fds` null any that came are
// closed and the receive fails with STATUS_FDS_NOT_ALLOWED. More descriptors
// than kMaxFdsPerMessage (truncated control data) fail with -EMSGSIZE, and
// none of them stays open. `flags` may add MSG_DONTWAIT (then -EAGAIN when
// nothing is there). After a failure the stream position is unknown: the
// caller closes the connection. With `sender` given, the credentials that
// came with these bytes (setPassCredentials) are stored there; its pid is 0
// when none came. The kernel never hands bytes of two senders over in one
// receive.
[[nodiscard]] Result<size_t> receiveMessage(int socket, void* buffer, size_t size,
                                            std::vector<UniqueFd>* fds, int flags = 0,
                                            PeerCredentials* sender = nullptr);

}  // namespace hwsched::os
