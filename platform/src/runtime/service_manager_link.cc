#include "runtime/service_manager_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/syscall.h"
#include "registry/instance_name.h"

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
        int listening = 0;
        socklen_t length = sizeof(listening);
        const bool usable = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
        sockets.fds.push_back(usable ? fd : -1);
        const size_t colon = names.find(':');
        sockets.names.push_back(names.substr(0, colon));
        names = colon == std::string::npos ? std::string() : names.substr(colon + 1);
    }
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
    const int fd = os::sysCall([] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return false;
    os::UniqueFd socket(fd);
    const ssize_t sent = os::sysCall([&] {
        return ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), address_length);
    });
    return sent == static_cast<ssize_t>(state.size());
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
