// The service registry: instance names in a directory, no daemon.
//
// Each registered instance has two files in the registry directory:
//   <encoded name>         the lock file. The serving process holds a write
//                          lock on it (an open-file-description lock) for as
//                          long as it serves; the kernel drops the lock when
//                          the process exits or dies, however it dies. It
//                          holds "<pid> <socket name>\n" once the service
//                          listens.
//   svc@<pid>.<n>          the socket the service listens on (mode 0600).
// A name is alive while its lock is held and its lock file names a socket.
// A lock file whose lock nobody holds was left by a dead process: the next
// add() of that name takes it over. Readers only test the lock
// (F_OFD_GETLK), so a lookup can never take a name or make an add() fail.
//
// Open-file-description locks are used rather than flock() for that test:
// flock() can only find out by taking the lock itself, and a reader holding
// even a shared lock for an instant would make a concurrent add() fail. The
// two behave alike otherwise: a lock belongs to the open file, not to a
// thread, and goes when the last descriptor of that open file is closed.
// Lock descriptors are close-on-exec; a child forked without exec shares
// them, and so keeps a name alive while it lives.
//
// Threads: a Registry is immutable after open() and may be used from any
// number of threads at once; a Registration belongs to one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "os/unique_fd.h"
#include "os/wait.h"
#include "registry/directory.h"
#include "registry/instance_name.h"

namespace hwsched::registry {

// add() retries when the lock file it locked was removed or replaced by
// another process in the meantime (a withdrawal or a takeover racing it).
// Each retry needs another such race to fail again; a handful is plenty.
inline constexpr int kMaxAddAttempts = 8;

// The longest name for listenSocket(). It must fit in a socket address after
// "/proc/self/fd/N/", which 80 bytes always do.
inline constexpr size_t kMaxSocketNameLength = 80;

struct ServiceEntry {
    std::string instance;
    pid_t pid;               // of the serving process
    std::string socketName;  // in the registry directory
};

// A name this process serves. Destroying it withdraws the name.
class Registration {
public:
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { withdraw(); }

    const std::string& instance() const { return instance_; }
    const std::string& socketName() const { return socketName_; }
    // The listening socket: clients of this instance connect to it.
    int listener() const { return listener_.get(); }
    // Hands the listening socket to its new owner; the name stays registered.
    [[nodiscard]] os::UniqueFd takeListener() { return std::move(listener_); }
    // Removes both files and releases the name. Idempotent.
    void withdraw();

private:
    friend class Registry;
    Registration() = default;

    std::string instance_;
    std::string lockName_;
    std::string socketName_;
    os::UniqueFd directory_;  // our own descriptor of the registry directory
    os::UniqueFd lock_;       // holds the lock while registered
    os::UniqueFd listener_;
};

class Registry {
public:
    // The registry directory the environment names (or the default one),
    // created when missing and checked.
    [[nodiscard]] static os::Result<Registry> open();
    // The directory at `path`, created (with parents when asked) and checked
    // for `access` (a registry shared with other users opts out of
    // kOwnerOnly).
    [[nodiscard]] static os::Result<Registry> openAt(const std::string& path, bool createParents = false,
                                                     DirectoryAccess access = DirectoryAccess::kOwnerOnly);

    const std::string& path() const { return path_; }
    int directoryFd() const { return directory_.get(); }

    // Registers `instance` for this process and listens for its clients.
    // STATUS_BAD_VALUE for an ill-formed name; STATUS_ALREADY_EXISTS when a
    // live process (this one included) holds it. What a dead holder of the
    // name left (its socket) goes, and so do the process sockets
    // (processSocketName) of processes that are gone.
    [[nodiscard]] os::Result<Registration> add(std::string_view instance) const;

    // The live registration of `instance`, at once. STATUS_NAME_NOT_FOUND
    // when there is none (never registered, withdrawn, holder dead, or not
    // yet listening); STATUS_BAD_VALUE for an ill-formed name.
    [[nodiscard]] os::Result<ServiceEntry> find(std::string_view instance) const;

    // A connection to the listener of `instance`; STATUS_NAME_NOT_FOUND also
    // when its holder went between the lookup and the connection.
    [[nodiscard]] os::Result<os::UniqueFd> connect(std::string_view instance) const;

    // Every live instance, by name.
    [[nodiscard]] os::Result<std::vector<ServiceEntry>> list() const;

    // find(), waiting up to `timeout` (os::kWaitForever: no bound) for the
    // name to appear. Sleeps on file-system events of the directory, not a
    // polling loop. STATUS_TIMED_OUT when the bound passes first.
    [[nodiscard]] os::Result<ServiceEntry> waitFor(std::string_view instance,
                                                   std::chrono::milliseconds timeout) const;

    // The name of process `pid`'s own socket (its listener for calls from
    // its peers): "@<pid>". It names the process, not the runtime's nonce,
    // so that what every user can read of socket names (/proc/net/unix) is
    // only what every user can read of processes; and it tells add() whose
    // socket was left by a process that is gone.
    static std::string processSocketName(pid_t pid);

    // Sockets of the runtime's own beside the registrations (say, a process's
    // listener for calls from its peers). `name` holds '@' and otherwise only
    // letters, digits and "._-" (not starting "svc@", which add() uses), so
    // that it can never be taken for an instance's file, and is at most
    // kMaxSocketNameLength bytes. listenSocket replaces a file left at that
    // name; removeSocket removes it.
    [[nodiscard]] os::Result<os::UniqueFd> listenSocket(const std::string& name) const;
    [[nodiscard]] os::Result<os::UniqueFd> connectSocket(const std::string& name) const;
    void removeSocket(const std::string& name) const;

private:
    Registry(std::string path, os::UniqueFd directory) : path_(std::move(path)), directory_(std::move(directory)) {}

    std::string path_;
    os::UniqueFd directory_;
};

}  // namespace hwsched::registry
