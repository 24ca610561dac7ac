#include "runtime/service_manager_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "os/syscall.h"
#include "registry/instance_name.h"
#include "runtime/limits.h"

namespace hwsched::runtime {
namespace {

// The first descriptor a service manager hands in (SD_LISTEN_FDS_START).
constexpr int kFirstListenFd = 3;
// More than any unit passes; a bound on what we look at.
constexpr int kMaxListenFds = 64;

struct HandedSockets {
    std::mutex mutex;
    bool read = false;
    std::vector<int> fds;  // -1 once handed out
    std::vector<std::string> names;
};

HandedSockets& handed() {
    static HandedSockets* sockets = new HandedSockets();
    return *sockets;
}

// What a handed descriptor is, in words, when it is not a listening Unix
// stream socket; empty when it is one (the only kind served: its peers
// have credentials that the kernel attests, which a TCP peer has not).
std::string refusalOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::string("not open (") + strerrorname_np(errno) + ")";
    if (!S_ISSOCK(st.st_mode)) {
        return S_ISREG(st.st_mode)    ? "a regular file"
               : S_ISDIR(st.st_mode)  ? "a directory"
               : S_ISFIFO(st.st_mode) ? "a pipe"
               : S_ISCHR(st.st_mode)  ? "a character device"
                                      : "not a socket";
    }
    int domain = 0;
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return "a socket of unknown kind";
    length = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return "a socket of unknown kind";
    length = sizeof(int);
    const bool listens = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
    const std::string family = domain == AF_UNIX    ? "Unix"
                               : domain == AF_INET  ? "IPv4"
                               : domain == AF_INET6 ? "IPv6"
                                                    : "family " + std::to_string(domain);
    const std::string kind = type == SOCK_STREAM    ? (domain == AF_UNIX ? "stream" : "TCP")
                             : type == SOCK_DGRAM   ? (domain == AF_UNIX ? "datagram" : "UDP")
                             : type == SOCK_SEQPACKET ? "seqpacket"
                                                      : "type " + std::to_string(type);
    if (domain == AF_UNIX && type == SOCK_STREAM) return listens ? "" : "a Unix stream socket that does not listen";
    const char* article = family[0] == 'I' ? "an " : "a ";  // IPv4, IPv6
    return article + family + " " + kind + " socket" + (listens ? " that listens" : "");
}

// Reads what the environment hands this process, once. With the mutex held.
void readHanded(HandedSockets& sockets) {
    if (sockets.read) return;
    sockets.read = true;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr) return;
    // Meant for another process (a parent that did not clear it).
    if (std::strtol(pid, nullptr, 10) != ::getpid()) return;
    const long n = std::strtol(count, nullptr, 10);
    if (n <= 0 || n > kMaxListenFds) return;
    std::string names = std::getenv("LISTEN_FDNAMES") != nullptr ? std::getenv("LISTEN_FDNAMES") : "";
    for (int i = 0; i < n; ++i) {
        const int fd = kFirstListenFd + i;
        // Not for our children: they get the sockets they are given.
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        const std::string refusal = refusalOf(fd);
        if (!refusal.empty()) {
            // Refused and closed (the service manager keeps its own copy): the
            // instance is then served on a socket of this process's own.
            hwsched::log::write(hwsched::log::Priority::kError,
                                "refusing descriptor %d handed in by the service manager (LISTEN_FDS): it "
                                "is %s, not a listening Unix stream socket; serving on a socket of its own",
                                fd, refusal.c_str());
            if (::fcntl(fd, F_GETFD) >= 0) (void)::close(fd);
        }
        sockets.fds.push_back(refusal.empty() ? fd : -1);
        const size_t colon = names.find(':');
        sockets.names.push_back(names.substr(0, colon));
        names = colon == std::string::npos ? std::string() : names.substr(colon + 1);
    }
}

// Orders the notices (READY=1 before STOPPING=1) among threads. No other
// lock is held while it is, and each send under it is bounded.
std::mutex& noticeOrder() {
    static std::mutex* order = new std::mutex();
    return *order;
}

}  // namespace

bool notifyServiceManager(std::string_view state) {
    if (const char* off = std::getenv(kNotifyOptOutVariable); off != nullptr && std::strcmp(off, "0") == 0) {
        return false;
    }
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || (where[0] != '/' && where[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(where);
    if (length >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, where, length);
    if (where[0] == '@') address.sun_path[0] = '\0';  // an abstract name
    const socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                                            (where[0] == '@' ? 0 : 1));
    // Connected and non-blocking: a queue that is full then says so
    // (EAGAIN), and poll() tells when it has room, up to kNotifySendBound.
    // Nothing that reads the socket (a missing path, a regular file) fails
    // the connect at once.
    const int fd = os::sysCall([] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    if (fd < 0) return false;
    os::UniqueFd socket(fd);
    if (os::sysCall([&] {
            return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_length);
        }) < 0) {
        return false;
    }
    // A READY=1 decided before a stop but sent after its STOPPING=1 would
    // tell the manager that a stopping service serves again.
    static bool stopping_said = false;
    std::lock_guard<std::mutex> order(noticeOrder());
    if (stopping_said && state == "READY=1") return false;
    if (state == "STOPPING=1") stopping_said = true;
    const auto deadline = std::chrono::steady_clock::now() + kNotifySendBound;
    for (;;) {
        const ssize_t sent = os::sysCall(
                [&] { return ::send(socket.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent >= 0) return sent == static_cast<ssize_t>(state.size());
        if (sent != -EAGAIN) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd room{socket.get(), POLLOUT, 0};
        if (os::sysCall([&] { return ::poll(&room, 1, static_cast<int>(left.count())); }) <= 0) return false;
    }
}

os::UniqueFd takeActivationSocket(std::string_view instance) {
    HandedSockets& sockets = handed();
    std::lock_guard<std::mutex> lock(sockets.mutex);
    readHanded(sockets);
    for (size_t i = 0; i < sockets.fds.size(); ++i) {
        if (sockets.fds[i] >= 0 && sockets.names[i] == instance) {
            const int fd = sockets.fds[i];
            sockets.fds[i] = -1;
            return os::UniqueFd(fd);
        }
    }
    // One socket whose name is no instance's (the unit's default name, or
    // none): it is the service's, whatever it registers first.
    if (sockets.fds.size() == 1 && sockets.fds[0] >= 0 &&
        registry::checkInstanceName(sockets.names[0]) != STATUS_OK) {
        const int fd = sockets.fds[0];
        sockets.fds[0] = -1;
        return os::UniqueFd(fd);
    }
    return {};
}

}  // namespace hwsched::runtime
