/*
 * Keeps service names as files in a directory and turns them into listening and connected Unix
 * sockets. A registration takes a write lock, listens, and writes its pid and socket name last; a
 * lookup reads that content back, passes over what a dead process left and falls back to a service
 * manager's activation socket. In a user's registry the name's own file is the lock. In the system
 * registry a record owned by the account that holds the name carries the content, and the lock and
 * sockets lie in that account's own directory.
 */
#include "registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "log/log.h"
#include "os/syscall.h"
#include "os/unix_socket.h"
#include "registry/system_names.h"

namespace hwsched::registry {
namespace {

using std::chrono::milliseconds;

// Service sockets are "svc@<pid>.<n>": unique among live processes, and
// short enough for any directory (see os/unix_socket.h).
constexpr std::string_view kServiceSocketPrefix = "svc@";

// A lock file holds "<pid> <socket name>\n", well under this.
constexpr size_t kMaxLockContent = 128;

std::string newServiceSocketName() {
    static std::atomic<unsigned> next{0};
    return std::string(kServiceSocketPrefix) + std::to_string(::getpid()) + "." + std::to_string(next++);
}

// Also refuses empty text, signs and leading spaces. Callers test with this before std::stol,
// which would throw on the first and accept the others.
bool digitsOnly(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Guards names read from files before they are joined to a path or unlinked: only digits around
// one dot may follow the prefix, so no slash can slip in. A second dot ends up in the part after
// the first and fails there.
bool isServiceSocketName(std::string_view name) {
    if (name.substr(0, kServiceSocketPrefix.size()) != kServiceSocketPrefix) return false;
    name.remove_prefix(kServiceSocketPrefix.size());
    const size_t dot = name.find('.');
    return dot != std::string_view::npos && digitsOnly(name.substr(0, dot)) && digitsOnly(name.substr(dot + 1)) &&
           name.size() <= 40;
}

// substr clamps its count to the text's length, so a text shorter than the prefix compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An activation socket's name: the prefix and an encoded instance name.
bool isActivationSocketName(std::string_view name) {
    // Only whether the rest decodes matters here; the decoded name itself is dropped.
    return startsWith(name, kActivationPrefix) && decodeInstanceName(name.substr(kActivationPrefix.size()));
}

// The gate of listenSocket, connectSocket and removeSocket. Requiring "@" keeps such a name apart
// from every encoded instance name, so these calls cannot replace or remove a service's lock file
// or record.
bool isOwnSocketName(std::string_view name) {
    if (name.empty() || name.size() > kMaxSocketNameLength || name.find('@') == std::string_view::npos) return false;
    // add()'s own, the service manager's and the system registry's locks.
    if (startsWith(name, kServiceSocketPrefix) || startsWith(name, kActivationPrefix) || startsWith(name, kLockPrefix)) {
        return false;
    }
    // Neither "/" nor ":" is allowed, so the name stays a single component of the directory it is
    // used in.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '@';
    });
}

// Parses a lock file's content; nothing when it is empty (a registration
// under way) or not ours.
std::optional<ServiceEntry> parseLockContent(std::string_view content) {
    if (content.empty() || content.back() != '\n') return std::nullopt;
    content.remove_suffix(1);
    const size_t space = content.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view pid = content.substr(0, space);
    const std::string_view socket = content.substr(space + 1);
    // The limit of ten digits keeps the number within a 64-bit long, so std::stol below does not
    // throw.
    if (!digitsOnly(pid) || pid.size() > 10 || !(isServiceSocketName(socket) || isActivationSocketName(socket))) {
        return std::nullopt;
    }
    // The instance stays empty because the content does not hold it; find and findSystem fill in
    // the instance and the owner.
    return ServiceEntry{"", static_cast<pid_t>(std::stol(std::string(pid))), std::string(socket)};
}

// pread at offset 0 leaves the descriptor's position alone. A failed read and an empty file both
// give an empty string, which parseLockContent turns into no entry.
std::string readContent(int fd) {
    char buffer[kMaxLockContent];
    const ssize_t n = os::sysCall([&] { return ::pread(fd, buffer, sizeof(buffer), 0); });
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A length of 0 means up to the end of the file however far it grows, so the lock also covers an
// empty file and content written later. The braces zero l_pid, which the F_OFD commands require.
flock wholeFile(short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Whether some open file holds a write lock on the file `fd` is open on.
// Takes nothing: F_OFD_GETLK only reports.
os::Result<bool> isLocked(int fd) {
    // A read lock conflicts only with write locks, so probing with one ignores other readers. The
    // kernel sets l_type to F_UNLCK when nothing stands in the way and otherwise describes the
    // lock it found.
    flock probe = wholeFile(F_RDLCK);
    if (const int r = os::sysCall([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }); r < 0) return os::Failure{r};
    return probe.l_type != F_UNLCK;
}

// Inode numbers are unique only within one device, hence both fields.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives a Registration its own descriptor, so that it can outlive the Registry that made it.
// Close-on-exec is set in the same call, which leaves no moment for another thread's fork and exec
// to pass the copy on.
os::Result<os::UniqueFd> duplicate(int fd) {
    const int copy = os::sysCall([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (copy < 0) return os::Failure{copy};
    return os::UniqueFd(copy);
}

// The pid of a processSocketName(), or nothing for other names.
std::optional<pid_t> processSocketPid(std::string_view name) {
    if (name.size() < 2 || name.size() > 11 || name[0] != '@' || !digitsOnly(name.substr(1))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(std::string(name.substr(1))));
}

// Removes the process sockets of processes that are gone (a process killed
// with SIGKILL has no chance to remove its own). A pid reused since by a
// live process keeps its file: that process replaces it when it listens.
void removeDeadProcessSockets(int directory) {
    // Opening "." yields a read position of its own; a dup would share the position with
    // `directory`. Once fdopendir succeeds, closedir closes this descriptor, so it is closed by
    // hand only on failure.
    const int fd = os::sysCall([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // Names are gathered first and unlinked after the scan, so that the directory does not change
    // under readdir on this call's account.
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(dir)) {
        const std::optional<pid_t> pid = processSocketPid(entry->d_name);
        // Signal 0 only asks whether the process exists. EPERM means that it does, under another
        // user, so ESRCH alone counts as gone. Zero and negative pids address process groups,
        // hence the test before kill.
        if (pid && *pid > 0 && ::kill(*pid, 0) != 0 && errno == ESRCH) dead.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : dead) ::unlinkat(directory, name.c_str(), 0);
}

// The kernel's word on who answers on a connected socket: the owner the
// registry names, or root (a service manager holding the socket for it).
binder_status_t checkAnswererIs(pid_t pid, uid_t uid, uid_t owner, std::string_view what) {
    if (uid == owner || uid == 0) return STATUS_OK;
    // The length is passed along because a string_view need not end in a null byte.
    log::write(log::Priority::kError,
               "refusing %.*s: the process that answers (pid %d) runs as uid %u, but the registry says uid %u "
               "serves it",
               static_cast<int>(what.size()), what.data(), static_cast<int>(pid), static_cast<unsigned>(uid),
               static_cast<unsigned>(owner));
    return STATUS_PERMISSION_DENIED;
}

// For a socket this process has connected. checkServer goes straight to checkAnswererIs, since its
// caller brings the pid and uid along.
binder_status_t checkAnswerer(int socket, uid_t owner, std::string_view what) {
    os::Result<os::PeerCredentials> answerer = os::peerCredentials(socket);
    if (!answerer.ok()) return answerer.status();
    return checkAnswererIs(answerer->pid, answerer->uid, owner, what);
}

}  // namespace

// The inverse of processSocketPid. Change both together, or removeDeadProcessSockets stops
// recognising these files.
std::string Registry::processSocketName(pid_t pid) { return "@" + std::to_string(pid); }

// Withdraws what this object holds before taking over the other's: replacing the descriptors alone
// would drop the lock but leave the files behind. Without the self test, assigning an object to
// itself would withdraw its own registration.
Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        withdraw();
        instance_ = std::move(other.instance_);
        lockName_ = std::move(other.lockName_);
        socketName_ = std::move(other.socketName_);
        directory_ = std::move(other.directory_);
        lock_ = std::move(other.lock_);
        record_ = std::move(other.record_);
        listener_ = std::move(other.listener_);
    }
    return *this;
}

void Registration::withdraw() {
    // Holding the lock is what makes a registration live. Without it there is nothing to undo, so
    // a second call does nothing.
    if (!lock_) return;
    // The lock file goes first, so that no new lookup finds the name; it is
    // removed only while it is still ours (it always should be: only the
    // lock's holder removes a lock file).
    // In the system registry the record stays, emptied: the name remains the
    // account's while its service is down.
    struct stat ours, named;
    // An emptied record stops being found at once, since parseLockContent gives nothing for empty
    // content.
    if (record_) {
        (void)::ftruncate(record_.get(), 0);
    } else if (::fstat(lock_.get(), &ours) == 0 &&
               ::fstatat(directory_.get(), lockName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               sameFile(ours, named)) {
        ::unlinkat(directory_.get(), lockName_.c_str(), 0);
    }
    // A socket handed in by the service manager stays its.
    if (!socketName_.empty()) ::unlinkat(directory_.get(), socketName_.c_str(), 0);
    // The lock is released after the files are dealt with; released earlier, it could let a new
    // holder write its content and then lose it to this cleanup. The directory goes last because
    // the unlinks above resolve names in it.
    listener_.reset();
    record_.reset();
    lock_.reset();
    directory_.reset();
}

os::Result<Registry> Registry::open() {
    os::Result<DirectoryPath> where = resolveRegistryDirectory();
    if (!where.ok()) return os::Failure{where.status()};
    if (where->isSystem) return openSystemAt(where->path);
    return openAt(where->path, where->isDefault);
}

os::Result<Registry> Registry::openSystemAt(const std::string& path) {
    // Leaves `create` at its default of false: opening the system registry does not make it.
    os::Result<os::UniqueFd> directory = openSystemRegistryDirectory(path);
    if (!directory.ok()) return os::Failure{directory.status()};
    return Registry(path, directory.take(), true);
}

os::Result<Registry> Registry::openAt(const std::string& path, bool createParents, DirectoryAccess access) {
    os::Result<os::UniqueFd> directory = openRegistryDirectory(path, createParents, access);
    if (!directory.ok()) return os::Failure{directory.status()};
    return Registry(path, directory.take());
}

// Claims a name in a user's registry by locking its file and publishes it by writing the content
// last. The lock belongs to the open file and not to the process, so a second add of the same name
// within one process is refused too.
os::Result<Registration> Registry::add(std::string_view instance, os::UniqueFd handed) const {
    if (const binder_status_t status = checkInstanceName(instance); status != STATUS_OK) return os::Failure{status};
    if (system_) return addSystem(instance, std::move(handed));
    const std::string lockName = encodeInstanceName(instance);
    const int dir = directory_.get();

    // A pass is repeated only when the locked file turns out not to be the one under the name;
    // other failures return at once. When the attempts run out, the caller gets
    // STATUS_WOULD_BLOCK.
    for (int attempt = 0; attempt < kMaxAddAttempts; ++attempt) {
        const int fd = os::sysCall([&] {
            return ::openat(dir, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        });
        // ELOOP is how O_NOFOLLOW reports a symbolic link. A link, like any other file that is not
        // regular, counts as a name already taken.
        if (fd < 0) return os::Failure{fd == -ELOOP ? STATUS_ALREADY_EXISTS : fd};
        os::UniqueFd lock(fd);
        struct stat locked;
        if (::fstat(lock.get(), &locked) != 0) return os::Failure{-errno};
        if (!S_ISREG(locked.st_mode)) return os::Failure{STATUS_ALREADY_EXISTS};

        flock request = wholeFile(F_WRLCK);
        // F_OFD_SETLK does not wait, so a name held by a live registration is reported at once as
        // STATUS_ALREADY_EXISTS.
        const int r = os::sysCall([&] { return ::fcntl(lock.get(), F_OFD_SETLK, &request); });
        if (r == -EAGAIN || r == -EACCES) return os::Failure{STATUS_ALREADY_EXISTS};
        if (r < 0) return os::Failure{r};

        // The file may have been withdrawn or taken over between our open and
        // our lock; then the lock guards nothing and we start again.
        struct stat named;
        // Example: A withdraws and unlinks the file while B already has it open. B then gets the
        // lock on a file without a name, while C may create and lock a new one. B sees the
        // difference here and opens again.
        if (::fstatat(dir, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(locked, named)) continue;

        // The name is ours. Clear what a dead holder left: first its content,
        // so that no reader takes its socket for ours, then its socket.
        const std::optional<ServiceEntry> stale = parseLockContent(readContent(lock.get()));
        if (const int t = os::sysCall([&] { return ::ftruncate(lock.get(), 0); }); t < 0) return os::Failure{t};
        // Only a socket made by add is removed. An activation socket named in the content belongs
        // to the service manager and stays.
        if (stale && isServiceSocketName(stale->socketName)) ::unlinkat(dir, stale->socketName.c_str(), 0);
        removeDeadProcessSockets(dir);

        // From here a failure withdraws the name again, as the registration goes.
        Registration registration;
        registration.instance_ = std::string(instance);
        registration.lockName_ = lockName;
        registration.socketName_ = newServiceSocketName();
        os::Result<os::UniqueFd> directory = duplicate(dir);
        if (!directory.ok()) return os::Failure{directory.status()};
        // Set before lock_: withdraw acts as soon as lock_ is held, and it needs the directory to
        // resolve its names.
        registration.directory_ = directory.take();
        registration.lock_ = std::move(lock);
        // The name that the content will show to clients. socketName_ is instead the file that
        // withdraw unlinks, so the two differ for a handed socket, where socketName_ is left
        // empty.
        std::string named_socket = registration.socketName_;
        if (handed) {
            // The service manager's socket: clients find it by its own name.
            named_socket = activationSocketName(instance);
            if (named_socket.empty()) return os::Failure{STATUS_BAD_VALUE};
            registration.socketName_.clear();
            registration.listener_ = std::move(handed);
        } else {
            ::unlinkat(dir, registration.socketName_.c_str(), 0);  // left by a dead process with our pid
            // Listening starts before the content is written, so a client that reads the socket's
            // name finds it ready.
            os::Result<os::UniqueFd> listener = os::listenUnixAt(dir, registration.socketName_);
            if (!listener.ok()) return os::Failure{listener.status()};
            registration.listener_ = listener.take();
        }

        const std::string content = std::to_string(::getpid()) + " " + named_socket + "\n";
        const ssize_t written =
                os::sysCall([&] { return ::pwrite(registration.lock_.get(), content.data(), content.size(), 0); });
        if (written < 0) return os::Failure{os::statusOf(written)};
        // A short write would lack the closing newline and be invisible to readers, so it counts
        // as a failure and not as a registration.
        if (static_cast<size_t>(written) != content.size()) return os::Failure{-EIO};
        return registration;
    }
    return os::Failure{STATUS_WOULD_BLOCK};
}

// In a user's registry an entry counts only when its file is locked, its content parses and its
// process exists. Where one of these does not hold, the activation socket is tried before the name
// is given up.
os::Result<ServiceEntry> Registry::find(std::string_view instance) const {
    if (const binder_status_t status = checkInstanceName(instance); status != STATUS_OK) return os::Failure{status};
    if (system_) return findSystem(instance);
    const std::string lockName = encodeInstanceName(instance);
    // O_NONBLOCK lets the open return when a FIFO without a writer lies under the name; the
    // S_ISREG test then refuses it.
    const int fd = os::sysCall(
            [&] { return ::openat(directory_.get(), lockName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd == -ENOENT || fd == -ELOOP) return findActivation(instance);
    if (fd < 0) return os::Failure{fd};
    os::UniqueFd lock(fd);
    struct stat st;
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return os::Failure{STATUS_NAME_NOT_FOUND};

    os::Result<bool> locked = isLocked(lock.get());
    if (!locked.ok()) return os::Failure{locked.status()};
    // The kernel drops the lock once the holder's descriptors are closed, also when it is killed,
    // so content without a lock is a leftover.
    if (!*locked) return findActivation(instance);
    std::optional<ServiceEntry> entry = parseLockContent(readContent(lock.get()));
    if (!entry) return findActivation(instance);
    // A new holder that takes over a dead one's name holds the lock a moment
    // before it clears what the dead one wrote: content that names a process
    // that is gone is no registration, whoever holds the lock.
    if (::kill(entry->pid, 0) != 0 && errno == ESRCH) return findActivation(instance);
    // An activation socket is accepted only for its own instance; otherwise one name's content
    // could lead clients to another service.
    if (isActivationSocketName(entry->socketName) && entry->socketName != activationSocketName(instance)) {
        return os::Failure{STATUS_NAME_NOT_FOUND};
    }
    entry->instance = std::string(instance);
    // openRegistryDirectory admits only a directory that belongs to the effective user, so that
    // user is taken as the owner.
    entry->owner = ::geteuid();
    return *std::move(entry);
}

// The fallback for a name without a live registration. It looks only at the socket file; whether
// anything listens there shows when a client connects.
os::Result<ServiceEntry> Registry::findActivation(std::string_view instance) const {
    const std::string name = activationSocketName(instance);
    struct stat st;
    if (name.empty() || ::fstatat(directory_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
        return os::Failure{STATUS_NAME_NOT_FOUND};
    }
    // The service manager's (root's), or in a user's registry its own.
    if (st.st_uid != 0 && (system_ || st.st_uid != ::geteuid())) return os::Failure{STATUS_NAME_NOT_FOUND};
    // The pid is 0 because no process of the service is known yet.
    ServiceEntry entry{std::string(instance), 0, name, st.st_uid};
    if (system_) {
        // The owner is the record's: the activated service runs as it.
        struct stat record;
        const std::string recordName = encodeInstanceName(instance);
        // If the record is missing or not a regular file, the owner stays that of the socket,
        // which in the system registry is root.
        if (::fstatat(directory_.get(), recordName.c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(record.st_mode)) {
            entry.owner = record.st_uid;
        }
    }
    return entry;
}

// Opens first and checks the descriptor afterwards, so that callers who work through it use the
// very directory that was checked.
os::Result<os::UniqueFd> Registry::openUserDirectory(uid_t owner) const {
    const std::string name = userDirectoryName(owner);
    const int fd = os::sysCall([&] {
        return ::openat(directory_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) return os::Failure{fd};
    os::UniqueFd dir(fd);
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return os::Failure{STATUS_PERMISSION_DENIED};
    }
    return dir;
}

// The same rules applied by name, for callers that need only an answer. It tells how things stood
// at that moment; connect opens and checks the directory anew through openUserDirectory.
bool Registry::ownedDirectory(const std::string& dir, uid_t owner) const {
    struct stat st;
    return ::fstatat(directory_.get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Does not probe a lock as find does: the lock file lies in the owner's directory with mode 0600,
// which other users cannot open. Whether a service lives is judged by its process and its socket
// file instead.
os::Result<ServiceEntry> Registry::findSystem(std::string_view instance) const {
    const std::string recordName = encodeInstanceName(instance);
    const int fd = os::sysCall([&] {
        return ::openat(directory_.get(), recordName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    });
    if (fd == -ENOENT || fd == -ELOOP) return findActivation(instance);
    if (fd < 0) return os::Failure{fd};
    os::UniqueFd record(fd);
    struct stat st;
    // A record that group or others may write is passed over, since its content would no longer
    // speak for its owner alone.
    if (::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return os::Failure{STATUS_NAME_NOT_FOUND};
    }
    std::optional<ServiceEntry> entry = parseLockContent(readContent(record.get()));
    if (!entry) return findActivation(instance);
    entry->instance = std::string(instance);
    // Taken from the inode and not from the content, which the service writes itself. connect and
    // checkServer compare the answering process with this uid.
    entry->owner = st.st_uid;
    if (isActivationSocketName(entry->socketName)) {
        if (entry->socketName != activationSocketName(instance)) return os::Failure{STATUS_NAME_NOT_FOUND};
        // The record alone is not enough: the socket must exist as well. The entry returned keeps
        // the record's pid and owner, where findActivation would give pid 0.
        os::Result<ServiceEntry> activation = findActivation(instance);
        if (!activation.ok()) return activation;
        entry->socketName = activation->socketName;
        return *std::move(entry);
    }
    // The record of a service that died stays until its next start: a
    // process that is gone, or a socket that is gone, is no registration.
    if (::kill(entry->pid, 0) != 0 && errno == ESRCH) return findActivation(instance);
    const std::string home = userDirectoryName(st.st_uid);
    if (!ownedDirectory(home, st.st_uid)) return os::Failure{STATUS_NAME_NOT_FOUND};
    entry->socketName = home + "/" + entry->socketName;
    // Catches what the pid test lets through: a number that a new process has reused since, while
    // the socket's file is gone.
    struct stat socket;
    if (::fstatat(directory_.get(), entry->socketName.c_str(), &socket, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(socket.st_mode)) {
        return findActivation(instance);
    }
    return *std::move(entry);
}

// Decides whether the effective user may register the name. The record has to exist already: the
// open has no O_CREAT, so registering cannot grant a name to itself.
os::Result<os::UniqueFd> Registry::grantedRecord(std::string_view instance) const {
    if (const binder_status_t status = checkInstanceName(instance); status != STATUS_OK) return os::Failure{status};
    if (!system_) return os::Failure{STATUS_INVALID_OPERATION};
    const uid_t uid = ::geteuid();
    const int dir = directory_.get();
    const std::string recordName = encodeInstanceName(instance);
    // For refusals that a person has to resolve: they are logged with the instance and the
    // registry's path. Plain system errors below are returned without a log line.
    auto refuse = [&](const std::string& why) -> os::Result<os::UniqueFd> {
        log::write(log::Priority::kError, "cannot register %.*s in the system registry %s: %s",
                   static_cast<int>(instance.size()), instance.data(), path_.c_str(), why.c_str());
        return os::Failure{STATUS_PERMISSION_DENIED};
    };
    const std::string hint = " (root gives it with 'hwsched policy grant " + std::string(instance) + " --user " +
                             std::to_string(uid) + "')";
    const int fd = os::sysCall(
            [&] { return ::openat(dir, recordName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd == -ENOENT) return refuse("the name was not given to uid " + std::to_string(uid) + hint);
    if (fd == -EACCES) {
        // Given to another account: a grant to this user would take it from
        // that one, so no grant is suggested.
        struct stat held;
        if (::fstatat(dir, recordName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) {
            return refuse("the name belongs to another user (uid " + std::to_string(held.st_uid) +
                          "), and only that user may register it");
        }
        return refuse("the name belongs to another user, and only that user may register it");
    }
    if (fd == -ELOOP) return refuse("its record is a symbolic link, which is never trusted" + hint);
    if (fd < 0) return os::Failure{fd};
    os::UniqueFd record(fd);
    struct stat st;
    if (::fstat(record.get(), &st) != 0) return os::Failure{-errno};
    // The open alone does not settle ownership: root can normally open any record for writing, yet
    // may not register a name given to another account.
    if (!S_ISREG(st.st_mode) || st.st_uid != uid) {
        return refuse("the name belongs to uid " + std::to_string(st.st_uid) + hint);
    }
    const std::string home = userDirectoryName(uid);
    // Checked before anything is locked, because both the lock file and the socket are going to be
    // made in this directory.
    if (!ownedDirectory(home, uid)) return refuse(path_ + "/" + home + " is missing or not this user's alone" + hint);
    return record;
}

// The counterpart of add for the system registry. withdraw empties the record and leaves the lock
// file where it is, so there is no check for a replaced lock file and no retry loop here.
os::Result<Registration> Registry::addSystem(std::string_view instance, os::UniqueFd handed) const {
    const uid_t uid = ::geteuid();
    const int dir = directory_.get();
    const std::string home = userDirectoryName(uid);
    os::Result<os::UniqueFd> granted = grantedRecord(instance);
    if (!granted.ok()) return os::Failure{granted.status()};
    os::UniqueFd record = granted.take();

    // Relative to the registry's directory, since the openat below starts from it.
    const std::string lockName = home + "/" + lockFileName(instance);
    const int lfd = os::sysCall([&] {
        return ::openat(dir, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    });
    if (lfd < 0) return os::Failure{lfd};
    os::UniqueFd lock(lfd);
    flock request = wholeFile(F_WRLCK);
    const int r = os::sysCall([&] { return ::fcntl(lock.get(), F_OFD_SETLK, &request); });
    if (r == -EAGAIN || r == -EACCES) return os::Failure{STATUS_ALREADY_EXISTS};
    if (r < 0) return os::Failure{r};

    // Ours now: clear what a process of ours that died left.
    if (os::Result<os::UniqueFd> own = openUserDirectory(uid); own.ok()) removeDeadProcessSockets(own->get());
    // The same order as in add: note the old socket, empty the record so that readers lose it,
    // then unlink the socket.
    const std::optional<ServiceEntry> stale = parseLockContent(readContent(record.get()));
    if (const int t = os::sysCall([&] { return ::ftruncate(record.get(), 0); }); t < 0) return os::Failure{t};
    if (stale && isServiceSocketName(stale->socketName)) {
        ::unlinkat(dir, (home + "/" + stale->socketName).c_str(), 0);
    }

    Registration registration;
    registration.instance_ = std::string(instance);
    registration.lockName_ = lockName;
    os::Result<os::UniqueFd> directory = duplicate(dir);
    if (!directory.ok()) return os::Failure{directory.status()};
    registration.directory_ = directory.take();
    registration.lock_ = std::move(lock);
    // With record_ set, withdraw truncates the record and does not unlink the lock file, so a
    // failure further down gives the name up but keeps the grant.
    registration.record_ = std::move(record);
    std::string named_socket;
    if (handed) {
        named_socket = activationSocketName(instance);
        if (named_socket.empty()) return os::Failure{STATUS_BAD_VALUE};
        registration.listener_ = std::move(handed);
    } else {
        // The record gets the bare name. socketName_ has the user's directory in front, because
        // withdraw resolves it from the registry's directory.
        named_socket = newServiceSocketName();
        registration.socketName_ = home + "/" + named_socket;
        ::unlinkat(dir, registration.socketName_.c_str(), 0);
        // Opened and checked again, so that the socket is made inside a directory known to be this
        // user's.
        os::Result<os::UniqueFd> own = openUserDirectory(uid);
        if (!own.ok()) return os::Failure{own.status()};
        os::Result<os::UniqueFd> listener = os::listenUnixAt(own->get(), named_socket);
        if (!listener.ok()) return os::Failure{listener.status()};
        registration.listener_ = listener.take();
        // Open to every user's connect(): the policy decides at the hello.
        if (::fchmodat(dir, registration.socketName_.c_str(), 0666, 0) != 0) return os::Failure{-errno};
    }
    // Written after the socket listens and its mode is open to others, so that no client is led to
    // a socket it cannot use yet.
    const std::string content = std::to_string(::getpid()) + " " + named_socket + "\n";
    const ssize_t written =
            os::sysCall([&] { return ::pwrite(registration.record_.get(), content.data(), content.size(), 0); });
    if (written < 0) return os::Failure{os::statusOf(written)};
    if (static_cast<size_t>(written) != content.size()) return os::Failure{-EIO};
    return registration;
}

// Finds the entry, connects, and in the system registry also compares the user who answers with
// the entry's owner. In a user's registry the connection is returned as it is.
os::Result<os::UniqueFd> Registry::connect(std::string_view instance) const {
    os::Result<ServiceEntry> entry = find(instance);
    if (!entry.ok()) return os::Failure{entry.status()};
    // A system registry's socket is in its owner's directory, or (activated)
    // in the registry's own.
    os::Result<os::UniqueFd> home = os::Failure{STATUS_NAME_NOT_FOUND};
    std::string name = entry->socketName;
    // Only borrows a descriptor. `home` is declared outside the branch below so that the user's
    // directory stays open until the connect is done.
    int dir = directory_.get();
    if (const size_t slash = name.find('/'); system_ && slash != std::string::npos) {
        home = openUserDirectory(entry->owner);
        if (!home.ok()) return os::Failure{STATUS_NAME_NOT_FOUND};
        dir = home->get();
        name = name.substr(slash + 1);
    }
    os::Result<os::UniqueFd> socket = os::connectUnixAt(dir, name);
    // The service may stop between the lookup and the connect. A missing file and a socket without
    // a listener both mean that nobody serves the name, so the caller sees the same status as for
    // a failed lookup.
    if (!socket.ok() && (socket.status() == -ENOENT || socket.status() == -ECONNREFUSED)) {
        return os::Failure{STATUS_NAME_NOT_FOUND};
    }
    if (!socket.ok() || !system_) return socket;
    if (const binder_status_t trusted = checkAnswerer(socket->get(), entry->owner, instance); trusted != STATUS_OK) {
        return os::Failure{trusted};
    }
    return socket;
}

// For a caller that already knows which process answered; no connection is made. In a user's
// registry it returns STATUS_OK without a lookup.
binder_status_t Registry::checkServer(std::string_view instance, pid_t pid, uid_t uid) const {
    if (!system_) return STATUS_OK;
    os::Result<ServiceEntry> entry = find(instance);
    if (!entry.ok()) return entry.status();
    return checkAnswererIs(pid, uid, entry->owner, instance);
}

// Gathers candidate names from the files and runs each through find, so an entry is listed only if
// a lookup would return it at that moment.
os::Result<std::vector<ServiceEntry>> Registry::list() const {
    // A descriptor of our own: readdir moves a position that a shared one
    // would share with other threads.
    const int fd = os::sysCall([&] { return ::openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return os::Failure{fd};
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return os::Failure{-errno};
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view file = entry->d_name;
        // With the prefix gone, an activation socket yields the same instance as its lock file or
        // record, so one name can turn up twice. File names that do not decode are skipped.
        if (startsWith(file, kActivationPrefix)) file.remove_prefix(kActivationPrefix.size());
        if (std::optional<std::string> name = decodeInstanceName(file)) names.push_back(*std::move(name));
    }
    ::closedir(dir);

    // std::unique drops only neighbouring duplicates, hence the sort, which also gives the caller
    // an ordered list.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<ServiceEntry> live;
    for (const std::string& name : names) {
        // A name whose lookup fails, for whatever reason, is left out and does not fail the whole
        // list.
        os::Result<ServiceEntry> entry = find(name);
        if (entry.ok()) live.push_back(entry.take());
    }
    return live;
}

// Alternates between a lookup and a sleep on inotify, and returns on the first result other than
// STATUS_NAME_NOT_FOUND. Events only wake it; what counts is the lookup that follows.
os::Result<ServiceEntry> Registry::waitFor(std::string_view instance, milliseconds timeout) const {
    if (const binder_status_t status = checkInstanceName(instance); status != STATUS_OK) return os::Failure{status};
    const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0) return os::Failure{-errno};
    os::UniqueFd events(notify);
    // Everything a registration does to the directory: the lock file made
    // or written, the socket made. Watching starts before the first look, so
    // that nothing between the two is missed.
    const std::string watched = "/proc/self/fd/" + std::to_string(directory_.get());
    // IN_MODIFY matters most, as it reports the write of the content that completes a
    // registration.
    constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                               IN_MOVE_SELF;
    // The path under /proc/self/fd leads to the directory that is open, even if its own path has
    // since come to name another.
    if (::inotify_add_watch(events.get(), watched.c_str(), kMask) < 0) return os::Failure{-errno};

    using Clock = std::chrono::steady_clock;
    // A negative timeout means no limit; the deadline computed below is then not used.
    const bool forever = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + (forever ? milliseconds(0) : timeout);
    for (;;) {
        os::Result<ServiceEntry> entry = find(instance);
        if (entry.ok() || entry.status() != STATUS_NAME_NOT_FOUND) return entry;

        milliseconds left = os::kWaitForever;
        if (!forever) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a busy loop of zero
            // waits. A deadline already past gives 0 and not a negative time.
            left = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
        }
        const binder_status_t waited = os::waitReadable(events.get(), left);
        if (waited != STATUS_OK) return os::Failure{waited};
        // Drain what came; each batch earns one more look.
        alignas(inotify_event) char buffer[4096];
        // The descriptor is non-blocking, so EAGAIN marks an empty queue. Events left unread would
        // make the next wait return at once.
        for (;;) {
            const ssize_t n = os::sysCall([&] { return ::read(events.get(), buffer, sizeof(buffer)); });
            if (n == -EAGAIN) break;
            if (n <= 0) return os::Failure{n < 0 ? os::statusOf(n) : STATUS_UNKNOWN_ERROR};
            // Events vary in length: a header is followed by `len` bytes of name, and the next
            // event begins right after them.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // IN_IGNORED arrives unasked when the kernel has dropped the watch. No later event
                // could wake the loop then, so the wait ends here.
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    log::write(log::Priority::kError, "registry directory %s went away while waiting for %.*s",
                               path_.c_str(), static_cast<int>(instance.size()), instance.data());
                    return os::Failure{STATUS_NAME_NOT_FOUND};
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
}

// The old file is removed first because binding to an existing path fails. This is also how a
// process replaces a socket left by an earlier process with its pid.
os::Result<os::UniqueFd> Registry::listenSocket(const std::string& name) const {
    if (!isOwnSocketName(name)) return os::Failure{STATUS_BAD_VALUE};
    removeSocket(name);
    if (!system_) return os::listenUnixAt(directory_.get(), name);
    // In the system registry the socket goes into the caller's own directory, and mode 0666 lets
    // other users connect to it.
    os::Result<os::UniqueFd> home = openUserDirectory(::geteuid());
    if (!home.ok()) return os::Failure{-ENOENT};
    os::Result<os::UniqueFd> listener = os::listenUnixAt(home->get(), name);
    if (listener.ok() && ::fchmodat(home->get(), name.c_str(), 0666, 0) != 0) return os::Failure{-errno};
    return listener;
}

// In the system registry the socket is looked up in the directory of `owner`, and the answering
// process must run as that user or as root. An owner of -1 means that the caller does not know it.
os::Result<os::UniqueFd> Registry::connectSocket(const std::string& name, uid_t owner) const {
    if (!isOwnSocketName(name)) return os::Failure{STATUS_BAD_VALUE};
    if (!system_) return os::connectUnixAt(directory_.get(), name);
    if (owner == static_cast<uid_t>(-1)) {
        // A process socket of a process whose user the caller does not know:
        // the kernel's record of the process says, and the answer on the
        // socket must agree.
        const std::optional<pid_t> pid = processSocketPid(name);
        struct stat process;
        // Only a name such as "@4321" carries a pid to look up, so any other name without an owner
        // ends in ENOENT. The owner of /proc/4321 is normally the effective user of that process.
        if (!pid || ::stat(("/proc/" + std::to_string(*pid)).c_str(), &process) != 0) {
            return os::Failure{-ENOENT};
        }
        owner = process.st_uid;
    }
    os::Result<os::UniqueFd> home = openUserDirectory(owner);
    if (!home.ok()) return os::Failure{-ENOENT};
    os::Result<os::UniqueFd> socket = os::connectUnixAt(home->get(), name);
    if (!socket.ok()) return socket;
    if (const binder_status_t trusted = checkAnswerer(socket->get(), owner, name); trusted != STATUS_OK) {
        return os::Failure{trusted};
    }
    return socket;
}

// Best effort: a name that fails the check or a file that is not there is passed over in silence.
void Registry::removeSocket(const std::string& name) const {
    if (!isOwnSocketName(name)) return;
    // In the system registry the path is built from the effective uid, so the call reaches only
    // the caller's own directory.
    const std::string path = system_ ? userDirectoryName(::geteuid()) + "/" + name : name;
    ::unlinkat(directory_.get(), path.c_str(), 0);
}

}  // namespace hwsched::registry
