/*
 * Frames travel over Unix stream sockets, which keep no message boundaries, so Send continues
 * after partial writes and Receive reassembles frames in a buffer that may hold several at once.
 * The listening side hands each accepted socket to its own detached thread.
 */
#include "raw_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hwsched::bench {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Equal length is refused too, as the terminating NUL needs the last byte of sun_path.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

UniqueFd ConnectUnix(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return {};
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

UniqueFd ListenUnix(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return {};
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. The result is
    // ignored because the path is usually absent.
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (listen(fd.get(), 64) != 0) return {};
    return fd;
}

void ServeEachConnection(UniqueFd listener, void (*serve)(UniqueFd connection)) {
    std::thread([listener = std::move(listener), serve] {
        for (;;) {
            int conn = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                // Neither error concerns the listener itself: a signal interrupted the wait, or a
                // client gave up before it was accepted.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::thread(serve, UniqueFd(conn)).detach();
        }
    }).detach();
}

bool RawConnection::Send(uint32_t header, const void* data, uint32_t size) {
    iovec iov[2] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
    size_t left = sizeof header + size;
    int first = 0;
    while (left > 0) {
        // With a 100-byte payload, a first write of 10 bytes finishes the 4-byte header and 6
        // bytes of data; the next starts at data + 6 with 94 left.
        ssize_t n = writev(fd_.get(), iov + first, 2 - first);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left -= static_cast<size_t>(n);
        // Advance past what was written (rare: only when the socket is full).
        size_t done = static_cast<size_t>(n);
        while (first < 2 && done >= iov[first].iov_len) done -= iov[first++].iov_len;
        if (first < 2) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

bool RawConnection::Receive(uint32_t* header, const char** payload) {
    for (;;) {
        // Looks at buffered bytes before reading, so small frames that arrived together are
        // returned without another recv.
        size_t have = end_ - begin_;
        if (have >= sizeof(uint32_t)) {
            uint32_t word;
            std::memcpy(&word, buffer_.data() + begin_, sizeof word);
            *header = word;
            // Comes before the size check: with the flag bit cleared this value would look like an
            // oversized frame.
            if (word == kStatsHeader) {
                begin_ += sizeof word;
                *payload = nullptr;
                return true;
            }
            uint32_t size = word & ~kOneWayBit;
            if (size > kMaxRawFrame) return false;
            if (have >= sizeof size + size) {
                *payload = buffer_.data() + begin_ + sizeof size;
                // Only moves the index; the payload stays in place until a later call shifts or
                // overwrites the buffer.
                begin_ += sizeof size + size;
                return true;
            }
        }
        // Make room at the end: move the partial frame to the front.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, have);
            begin_ = 0;
            end_ = have;
        }
        // The length is never 0, which would look like EOF: an incomplete frame holds at most
        // kMaxRawFrame + 3 bytes, leaving 61 of the buffer free.
        ssize_t n = recv(fd_.get(), buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        end_ += static_cast<size_t>(n);
    }
}

}  // namespace hwsched::bench
