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
// The system registry (directory.h) keeps the same two ideas in the layout of
// registry/system_names.h: a record per name, made by the administrator for
// the account the name is given to, and a lock of the account's own. Its
// records are never removed by a service, only emptied, so a name stays the
// account's while its service is down.
//
// In either registry a name is also alive while an activation socket of the
// service manager is there for it ("act@<encoded>", see system_names.h): a
// client's connection then waits in that socket until the service has
// started and takes it.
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
    pid_t pid;               // of the serving process; 0 while only an activation socket is there
    std::string socketName;  // in the registry directory (a path below it in the system registry)
    uid_t owner = static_cast<uid_t>(-1);  // who may serve it; its answering process must run as this
                                           // user (or root)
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
    std::string socketName_;  // empty for a socket handed in by the service manager
    os::UniqueFd directory_;  // our own descriptor of the registry directory
    os::UniqueFd lock_;       // holds the lock while registered
    os::UniqueFd record_;     // system registry: the record, emptied on withdrawal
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
    // The system registry at `path`, which must exist and be root's.
    [[nodiscard]] static os::Result<Registry> openSystemAt(const std::string& path);

    const std::string& path() const { return path_; }
    int directoryFd() const { return directory_.get(); }
    bool isSystem() const { return system_; }

    // Registers `instance` for this process and listens for its clients on
    // `listener` when given (a socket the service manager handed in, already
    // listening), else on a socket of its own. STATUS_BAD_VALUE for an
    // ill-formed name; STATUS_ALREADY_EXISTS when a live process (this one
    // included) holds it; in the system registry STATUS_PERMISSION_DENIED
    // (with a message) when the name was not given to this user. What a dead
    // holder of the name left (its socket) goes, and so do the process
    // sockets (processSocketName) of processes that are gone.
    [[nodiscard]] os::Result<Registration> add(std::string_view instance, os::UniqueFd listener = {}) const;

    // The live registration of `instance`, at once. STATUS_NAME_NOT_FOUND
    // when there is none (never registered, withdrawn, holder dead, or not
    // yet listening); STATUS_BAD_VALUE for an ill-formed name.
    [[nodiscard]] os::Result<ServiceEntry> find(std::string_view instance) const;

    // System registry: the record of `instance`, open for writing, when the
    // name was given to this user; else STATUS_PERMISSION_DENIED, with a
    // message that says so.
    [[nodiscard]] os::Result<os::UniqueFd> grantedRecord(std::string_view instance) const;

    // A connection to the listener of `instance`; STATUS_NAME_NOT_FOUND also
    // when its holder went between the lookup and the connection. In the
    // system registry STATUS_PERMISSION_DENIED (with a message) when the
    // process that answers runs as another user than the name's owner.
    [[nodiscard]] os::Result<os::UniqueFd> connect(std::string_view instance) const;

    // System registry: whether the process that answered a connection to
    // `instance` (pid and uid as the kernel attached them to its answer) may
    // serve it: its owner, as the registry says now, or root; else
    // STATUS_PERMISSION_DENIED, with a message. What connect() checks of
    // the socket is its maker's: a socket the service manager made and
    // handed over is root's, whoever answers on it. STATUS_OK in a user's
    // registry, which only its user can write to.
    [[nodiscard]] binder_status_t checkServer(std::string_view instance, pid_t pid, uid_t uid) const;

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
    // In the system registry these sockets are in the user's own directory
    // (for connectSocket: `owner`'s, whose process must answer; for a
    // process socket with no owner given, the user the process runs as).
    [[nodiscard]] os::Result<os::UniqueFd> listenSocket(const std::string& name) const;
    [[nodiscard]] os::Result<os::UniqueFd> connectSocket(const std::string& name,
                                                         uid_t owner = static_cast<uid_t>(-1)) const;
    void removeSocket(const std::string& name) const;

private:
    Registry(std::string path, os::UniqueFd directory, bool system = false)
        : path_(std::move(path)), directory_(std::move(directory)), system_(system) {}

    [[nodiscard]] os::Result<Registration> addSystem(std::string_view instance, os::UniqueFd listener) const;
    [[nodiscard]] os::Result<ServiceEntry> findSystem(std::string_view instance) const;
    // The activation socket of `instance`, when the service manager holds one.
    [[nodiscard]] os::Result<ServiceEntry> findActivation(std::string_view instance) const;
    // Whether `dir` (a directory below the registry's) is `owner`'s and
    // writable by nobody else.
    bool ownedDirectory(const std::string& dir, uid_t owner) const;
    // That directory of `owner`'s, opened and checked.
    [[nodiscard]] os::Result<os::UniqueFd> openUserDirectory(uid_t owner) const;

    std::string path_;
    os::UniqueFd directory_;
    bool system_ = false;
};

}  // namespace hwsched::registry
