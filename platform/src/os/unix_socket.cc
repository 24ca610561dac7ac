#include "os/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os/syscall.h"

namespace hwsched::os {
namespace {

// A socket address, and the directory it is reached through when the path
// was too long for sun_path (held open until bind or connect is done).
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
    // Empty when the path fitted or the caller supplied the directory. It makes the address
    // move-only, so the descriptor has a single owner.
    UniqueFd directory;
};

// Strictly less, because the terminating NUL needs a byte too: with Linux's 108-byte sun_path the
// longest direct path is 107 bytes.
bool fitsSunPath(const std::string& path) {
    return path.size() < sizeof(sockaddr_un::sun_path);
}

// An embedded NUL would silently cut the path where C strings end. An empty path, or one starting
// with NUL, would select Linux's abstract namespace instead of a file.
binder_status_t checkPath(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

// The caller has already checked fitsSunPath; the memcpy relies on it to stay inside sun_path. The
// length counts the family field, the path and its NUL.
UnixAddress directAddress(const std::string& path) {
    UnixAddress address;
    address.addr.sun_family = AF_UNIX;
    std::memcpy(address.addr.sun_path, path.c_str(), path.size() + 1);
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

Result<UnixAddress> addressInDirectory(int dirFd, const std::string& name) {
    // Keeps the result to one entry of dirFd itself: a slash or a dot name would lead to another
    // place in the tree.
    if (checkPath(name) != STATUS_OK || name.find('/') != std::string::npos || name == "." || name == "..") {
        return Failure{STATUS_BAD_VALUE};
    }
    UnixAddress address;
    address.addr.sun_family = AF_UNIX;
    const int written = std::snprintf(address.addr.sun_path, sizeof(address.addr.sun_path),
                                      "/proc/self/fd/%d/%s", dirFd, name.c_str());
    // snprintf returns the length it wanted to write, so a value of the buffer's size or more
    // means the name was cut. A cut name would bind or connect to a different file, so it fails
    // instead.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(address.addr.sun_path)) {
        return Failure{-ENAMETOOLONG};
    }
    // For descriptor 7 and name "sock" the text is "/proc/self/fd/7/sock", so written is 20 and
    // the length is 2 + 20 + 1 = 23.
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + written + 1);
    return address;
}

Result<UnixAddress> addressOf(const std::string& path) {
    if (const binder_status_t status = checkPath(path); status != STATUS_OK) return Failure{status};
    if (fitsSunPath(path)) return directAddress(path);

    // Splits at the last slash: a long "/a/b/name" opens "/a/b" and addresses "name" through it.
    // With the only slash in front, the directory is the root, since the substring would be empty.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return Failure{-ENAMETOOLONG};  // one long component
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    const int dirFd = sysCall([&] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (dirFd < 0) return Failure{dirFd};
    UniqueFd held(dirFd);
    Result<UnixAddress> address = addressInDirectory(held.get(), path.substr(slash + 1));
    if (!address.ok()) return address;
    // Moving the owner keeps the descriptor's number, which is already written into the address
    // text. Left in held, it would be closed on return and the /proc path would lead nowhere.
    address->directory = std::move(held);
    return address;
}

Result<UniqueFd> newSocket() {
    const int fd = sysCall([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return Failure{fd};
    return UniqueFd(fd);
}

// A failure at any step returns while the socket is still held by its Result, whose destruction
// closes it.
Result<UniqueFd> listenAtAddress(Result<UnixAddress> address, int backlog) {
    if (!address.ok()) return Failure{address.status()};
    Result<UniqueFd> socket = newSocket();
    if (!socket.ok()) return socket;
    const int fd = socket->get();
    // The mode bind() gives the socket's file comes from the socket's own
    // inode, so the file is created 0600 (less the umask) and never wider.
    if (const int r = sysCall([&] { return ::fchmod(fd, S_IRUSR | S_IWUSR); }); r < 0) return Failure{r};
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&address->addr);
    if (const int r = sysCall([&] { return ::bind(fd, addr, address->length); }); r < 0) return Failure{r};
    if (const int r = sysCall([&] { return ::listen(fd, backlog); }); r < 0) return Failure{r};
    return socket;
}

Result<UniqueFd> connectToAddress(Result<UnixAddress> address) {
    if (!address.ok()) return Failure{address.status()};
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&address->addr);
    for (;;) {
        Result<UniqueFd> socket = newSocket();
        if (!socket.ok()) return socket;
        // A connect() interrupted while it waits for room in the listener's
        // queue leaves the socket in a state that a second connect() on it
        // does not reliably settle, so an interrupted attempt starts again on
        // a fresh socket.
        if (::connect(socket->get(), addr, address->length) == 0) return socket;
        // The status is built from errno before the socket goes out of scope, so the close that
        // follows cannot change it. After EINTR the loop's next round begins with that socket
        // already closed.
        if (errno != EINTR) return Failure{-errno};
    }
}

size_t totalBytes(const iovec* buffers, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += buffers[i].iov_len;
    return total;
}

// Control buffer for kMaxFdsPerMessage descriptors and the sender's
// credentials (on a socket with SO_PASSCRED), aligned for cmsghdr.
union ControlBuffer {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
};

}  // namespace

Result<UniqueFd> listenUnix(const std::string& path, int backlog) {
    return listenAtAddress(addressOf(path), backlog);
}

Result<UniqueFd> listenUnixAt(int dirFd, const std::string& name, int backlog) {
    return listenAtAddress(addressInDirectory(dirFd, name), backlog);
}

Result<UniqueFd> connectUnix(const std::string& path) {
    return connectToAddress(addressOf(path));
}

Result<UniqueFd> connectUnixAt(int dirFd, const std::string& name) {
    return connectToAddress(addressInDirectory(dirFd, name));
}

Result<UniqueFd> acceptUnix(int listener) {
    const int fd = sysCall([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) return Failure{fd};
    return UniqueFd(fd);
}

Result<SocketPair> socketPair() {
    int fds[2];
    if (const int r = sysCall([&] { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }); r < 0) {
        return Failure{r};
    }
    return SocketPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (const int r = sysCall([&] { return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length); });
        r < 0) {
        return Failure{r};
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

binder_status_t setPassCredentials(int socket, bool on) {
    const int value = on ? 1 : 0;
    return statusOf(sysCall([&] { return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &value, sizeof(value)); }));
}

namespace {

// Attaches fds[0..fdCount) to message as SCM_RIGHTS in control.
void attachFds(msghdr* message, ControlBuffer* control, const int* fds, size_t fdCount) {
    if (fdCount == 0) return;
    message->msg_control = control->bytes;
    // CMSG_SPACE includes the padding after the data while CMSG_LEN does not. For one descriptor
    // on a 64-bit system they are 24 and 20 bytes.
    message->msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* header = CMSG_FIRSTHDR(message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
}

}  // namespace

Result<size_t> sendSome(int socket, const iovec* buffers, size_t count, const int* fds, size_t fdCount) {
    if (fdCount > kMaxFdsPerMessage || (fdCount > 0 && fds == nullptr)) return Failure{STATUS_BAD_VALUE};
    // Having nothing to send is an error here even without descriptors, whereas sendMessage
    // answers STATUS_OK to that.
    if (totalBytes(buffers, count) == 0) return Failure{STATUS_BAD_VALUE};
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(buffers);  // sendmsg does not write through it
    message.msg_iovlen = count;
    ControlBuffer control{};
    attachFds(&message, &control, fds, fdCount);
    const ssize_t sent = sysCall([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < 0) return Failure{statusOf(sent)};
    return static_cast<size_t>(sent);
}

Result<std::vector<gid_t>> peerGroups(int socket) {
    // A process has at most NGROUPS_MAX (65536) groups; most have a few.
    std::vector<gid_t> groups(32);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        const int r =
                sysCall([&] { return ::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length); });
        // On -ERANGE the kernel has stored the size it needs in length. With 100 groups the first
        // round offers 128 bytes, gets 400 back and retries with room for 100. The size comparison
        // makes sure that a retry always has a larger buffer.
        if (r == -ERANGE && length > groups.size() * sizeof(gid_t)) {
            groups.resize(length / sizeof(gid_t));
            continue;
        }
        if (r < 0) return Failure{r};
        groups.resize(length / sizeof(gid_t));
        return groups;
    }
}

binder_status_t sendMessage(int socket, const iovec* buffers, size_t count, const int* fds, size_t fdCount,
                            std::chrono::milliseconds timeout) {
    if (fdCount > kMaxFdsPerMessage || (fdCount > 0 && fds == nullptr)) return STATUS_BAD_VALUE;
    const size_t total = totalBytes(buffers, count);
    // Descriptors need at least one byte to travel with.
    if (total == 0) return fdCount == 0 ? STATUS_OK : STATUS_BAD_VALUE;

    msghdr message{};
    message.msg_iov = const_cast<iovec*>(buffers);  // sendmsg does not write through it
    message.msg_iovlen = count;
    ControlBuffer control{};
    attachFds(&message, &control, fds, fdCount);

    // The common case ends after this call with the caller's own array and no allocation. A
    // negative result can't equal total, which is at least 1 here, so failures go on to the loop.
    ssize_t sent = sysCall([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
    if (sent == static_cast<ssize_t>(total)) return STATUS_OK;

    // The rest of the message, after a short send or a full buffer. The
    // descriptors left with the first byte, so they are not sent again.
    size_t done = 0;
    std::vector<iovec> remaining;
    // Each round first judges the last sendmsg, then rebuilds the buffer list from done and sends
    // again.
    for (;;) {
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            message.msg_control = nullptr;
            message.msg_controllen = 0;
        } else if (sent == -EAGAIN) {
            // No byte left in this attempt, so the control fields stay as they are: if nothing has
            // been sent yet, the retry still carries the descriptors.
            if (const binder_status_t status = waitWritable(socket, timeout); status != STATUS_OK) return status;
        } else if (sent < 0) {
            return statusOf(sent);
        }
        if (done == total) return STATUS_OK;

        // Finds the first unsent byte. With buffers of 10, 0 and 20 bytes and 15 sent, the loop
        // passes the first two and stops at the third with skip 5, leaving 15 bytes of it. Empty
        // buffers are passed because 0 >= 0. The check of done against total above guarantees a
        // buffer with bytes left, which keeps the index in range.
        size_t skip = done;
        size_t first = 0;
        while (skip >= buffers[first].iov_len) skip -= buffers[first++].iov_len;
        // Works on a copy, since the first entry is trimmed and the caller's array is const.
        // Rebuilding from the original each round lets done stay the only progress kept.
        remaining.assign(buffers + first, buffers + count);
        remaining[0].iov_base = static_cast<char*>(remaining[0].iov_base) + skip;
        remaining[0].iov_len -= skip;
        message.msg_iov = remaining.data();
        message.msg_iovlen = remaining.size();
        sent = sysCall([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
    }
}

Result<size_t> receiveMessage(int socket, void* buffer, size_t size, std::vector<UniqueFd>* fds, int flags,
                              PeerCredentials* sender) {
    if (buffer == nullptr || size == 0) return Failure{STATUS_BAD_VALUE};
    if (sender != nullptr) sender->pid = 0;
    iovec vector{buffer, size};
    ControlBuffer control;
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    // Room for the credentials only when they are asked for: the kernel puts
    // them first, so the descriptors' room stays what it is.
    message.msg_controllen = sender != nullptr ? sizeof(control.bytes)
                                               : CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage);

    const ssize_t received = sysCall([&] { return ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC); });
    if (received < 0) return Failure{statusOf(received)};

    // Take ownership of every descriptor that arrived before judging the
    // message, so that none stays open whatever the outcome.
    std::vector<UniqueFd> arrived;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) continue;
        if (header->cmsg_type == SCM_CREDENTIALS && sender != nullptr &&
            header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
            *sender = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
            continue;
        }
        if (header->cmsg_type != SCM_RIGHTS) continue;
        const size_t bytes = header->cmsg_len - CMSG_LEN(0);
        const size_t n = bytes / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            arrived.emplace_back(fd);
        }
    }
    if (message.msg_flags & MSG_CTRUNC) return Failure{-EMSGSIZE};
    if (!arrived.empty()) {
        if (fds == nullptr) return Failure{STATUS_FDS_NOT_ALLOWED};
        for (UniqueFd& fd : arrived) fds->push_back(std::move(fd));
    }
    return static_cast<size_t>(received);
}

}  // namespace hwsched::os
