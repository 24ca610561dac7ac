/*
 * Decides which directory serves as the registry and opens it once its type, owner and mode have
 * been examined. Resolving reads the process-wide choice and the environment and touches no file;
 * the path it yields then goes to one of two openers, one for a user's registry and one for the
 * system's. Both finish with fstat on the descriptor they return, so the verdict concerns the
 * directory that was opened and not whatever the path names later. Failures travel back as status
 * codes, negative errno values among them.
 */
#include "registry/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "os/syscall.h"

namespace hwsched::registry {
namespace {

// Also used for each missing parent that makeDirectory creates. The umask can only take bits away,
// so a fresh directory passes the owner-only mask in checkDirectory.
constexpr mode_t kDirectoryMode = 0700;
// The system registry is readable by everyone by design: the policy, not the
// directory's mode, decides who may call.
constexpr mode_t kSystemDirectoryMode = 0755;

// Hands `status` back unchanged, so that a caller can log and refuse in one return statement.
binder_status_t refuse(const std::string& path, const char* why, binder_status_t status) {
    log::write(log::Priority::kError, "refusing registry directory %s: %s", path.c_str(), why);
    return status;
}

// Accepts null because std::getenv gives null for an unset variable. An empty string is not
// absolute either: its first byte is the terminator.
bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// mkdir of `path` and, when asked, of each missing parent first.
binder_status_t makeDirectory(const std::string& path, bool createParents) {
    if (createParents) {
        // Starting at index 1 skips the leading slash. For "/run/user/1000/binder" the loop makes
        // "/run", "/run/user" and "/run/user/1000" in turn and leaves the last component to the
        // mkdir below.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string parent = path.substr(0, slash);
            const int r = os::sysCall([&] { return ::mkdir(parent.c_str(), kDirectoryMode); });
            if (r < 0 && r != -EEXIST) return r;
        }
    }
    const int r = os::sysCall([&] { return ::mkdir(path.c_str(), kDirectoryMode); });
    return r == -EEXIST ? STATUS_OK : os::statusOf(r);  // another process may have just made it
}

// Judges stat data that the caller already holds, so the same rules serve the lstat taken before
// the open and the fstat taken after it.
binder_status_t checkDirectory(const std::string& path, const struct stat& st, DirectoryAccess access) {
    // Tested ahead of the directory test, which a link would fail too, so that the log names the
    // real reason.
    if (S_ISLNK(st.st_mode)) return refuse(path, "it is a symbolic link", STATUS_PERMISSION_DENIED);
    if (!S_ISDIR(st.st_mode)) return refuse(path, "it is not a directory", -ENOTDIR);
    // The match must be exact: even root is refused a directory that belongs to another user.
    if (st.st_uid != ::geteuid()) {
        const std::string why = "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                                std::to_string(::geteuid()) + ")";
        return refuse(path, why.c_str(), STATUS_PERMISSION_DENIED);
    }
    // The one place that says who else may use a registry directory.
    const bool shared = access == DirectoryAccess::kReadableByOthers;
    // With kOwnerOnly a mode of 0750 is refused, since 0750 & 0077 leaves 0050. With
    // kReadableByOthers the mask is 0022, so 0755 passes and 0775 fails on its group write bit.
    const mode_t forbidden = shared ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if (st.st_mode & forbidden) {
        char why[112];
        std::snprintf(why, sizeof(why), "group or others may %s it (mode %04o; %s is needed)",
                      shared ? "write to" : "use", static_cast<unsigned>(st.st_mode & 07777),
                      shared ? "0755 or stricter" : "0700");
        return refuse(path, why, STATUS_PERMISSION_DENIED);
    }
    return STATUS_OK;
}

}  // namespace

namespace {
std::atomic<RegistryChoice> g_choice{RegistryChoice::kFromEnvironment};
}  // namespace

// Relaxed order is enough because the choice stands alone: no other data is published along with
// it.
void chooseRegistry(RegistryChoice choice) { g_choice.store(choice, std::memory_order_relaxed); }

// The kind is settled first, then the path within that kind. An explicit choice overrides
// HWSCHED_REGISTRY but not the variables that name a directory, and an unset or empty kind falls
// through to the user's registry.
os::Result<DirectoryPath> resolveRegistryDirectory() {
    const RegistryChoice choice = g_choice.load(std::memory_order_relaxed);
    const char* kind = choice == RegistryChoice::kSystem ? "system"
                       : choice == RegistryChoice::kUser ? "user"
                                                         : std::getenv(kRegistryKindVariable);
    if (kind != nullptr && kind[0] != '\0') {
        const std::string_view which = kind;
        if (which == "system") {
            const char* named = std::getenv(kSystemRegistryDirVariable);
            if (named == nullptr || named[0] == '\0') return DirectoryPath{kDefaultSystemRegistryDir, false, true};
            if (!isAbsolute(named)) {
                log::write(log::Priority::kError, "%s must be an absolute path, not '%s'", kSystemRegistryDirVariable,
                           named);
                return os::Failure{STATUS_BAD_VALUE};
            }
            return DirectoryPath{named, false, true};
        }
        // The match is exact, so "System" is an error and not a silent fall back to the user's
        // registry, where clients of the system one would not look.
        if (which != "user") {
            log::write(log::Priority::kError, "%s is 'user' or 'system', not '%s'", kRegistryKindVariable, kind);
            return os::Failure{STATUS_BAD_VALUE};
        }
    }
    if (const char* named = std::getenv(kRegistryDirVariable); named != nullptr && named[0] != '\0') {
        if (!isAbsolute(named)) {
            log::write(log::Priority::kError, "%s must be an absolute path, not '%s'", kRegistryDirVariable, named);
            return os::Failure{STATUS_BAD_VALUE};
        }
        // Not the default, so Registry::open has it made without its parents: a mistyped path
        // fails instead of growing a new tree.
        return DirectoryPath{named, false};
    }
    // A relative XDG_RUNTIME_DIR is to be ignored, as if it were unset.
    if (const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR"); isAbsolute(runtimeDir)) {
        return DirectoryPath{std::string(runtimeDir) + "/binder", true};
    }
    // The uid keeps users apart in a /tmp they share; uid 1000 gets "/tmp/hwsched-binder-1000".
    return DirectoryPath{"/tmp/hwsched-binder-" + std::to_string(::geteuid()), true};
}

os::Result<os::UniqueFd> openRegistryDirectory(const std::string& path, bool createParents,
                                               DirectoryAccess access) {
    if (path.empty() || path[0] != '/') return os::Failure{refuse(path, "it is not an absolute path", STATUS_BAD_VALUE)};
    struct stat before;
    // lstat and not stat, so that a link at the path shows up as a link and not as its target.
    int r = os::sysCall([&] { return ::lstat(path.c_str(), &before); });
    if (r == -ENOENT) {
        if (const binder_status_t made = makeDirectory(path, createParents); made != STATUS_OK) {
            log::write(log::Priority::kError, "cannot create registry directory %s: %s", path.c_str(),
                       std::strerror(-made));
            return os::Failure{made};
        }
        // Needed even after STATUS_OK: makeDirectory also reports success when another process
        // made the directory first, and then its owner and mode are still unknown.
        r = os::sysCall([&] { return ::lstat(path.c_str(), &before); });
    }
    if (r < 0) {
        log::write(log::Priority::kError, "cannot use registry directory %s: %s", path.c_str(), std::strerror(-r));
        return os::Failure{r};
    }
    if (const binder_status_t status = checkDirectory(path, before, access); status != STATUS_OK) {
        return os::Failure{status};
    }

    // Open what was checked: O_NOFOLLOW refuses a link swapped in meanwhile,
    // and the identity check a directory swapped in meanwhile.
    const int fd = os::sysCall(
            [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return os::Failure{refuse(path, std::strerror(-fd), fd)};
    os::UniqueFd directory(fd);
    struct stat after;
    if (::fstat(directory.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        return os::Failure{refuse(path, "it changed while it was being checked", STATUS_PERMISSION_DENIED)};
    }
    // Owner and mode can change on the same inode between the lstat and the open, so matching
    // identity does not replace this second check.
    if (const binder_status_t status = checkDirectory(path, after, access); status != STATUS_OK) {
        return os::Failure{status};
    }
    return directory;
}

// Works without an lstat first: the open itself fails for links and non-directories, and the other
// rules are tested on the descriptor. Any user may call it, but the directory must be root's.
os::Result<os::UniqueFd> openSystemRegistryDirectory(const std::string& path, bool create) {
    if (path.empty() || path[0] != '/') return os::Failure{refuse(path, "it is not an absolute path", STATUS_BAD_VALUE)};
    if (create) {
        // Makes one level only, no parents. EEXIST goes on to the same checks as a directory that
        // was simply found.
        const int r = os::sysCall([&] { return ::mkdir(path.c_str(), kSystemDirectoryMode); });
        if (r < 0 && r != -EEXIST) return os::Failure{refuse(path, std::strerror(-r), r)};
    }
    const int fd = os::sysCall(
            [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd == -ENOENT) {
        log::write(log::Priority::kError,
                   "the system registry %s does not exist (its package makes it at boot; "
                   "'hwsched policy grant' makes it too)",
                   path.c_str());
        return os::Failure{STATUS_NAME_NOT_FOUND};
    }
    if (fd < 0) return os::Failure{refuse(path, fd == -ELOOP ? "it is a symbolic link" : std::strerror(-fd), fd)};
    os::UniqueFd directory(fd);
    struct stat st;
    if (::fstat(directory.get(), &st) != 0) return os::Failure{-errno};
    if (st.st_uid != 0) {
        const std::string why = "a system registry belongs to root, this one to uid " + std::to_string(st.st_uid);
        return os::Failure{refuse(path, why.c_str(), STATUS_PERMISSION_DENIED)};
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return os::Failure{refuse(path, "group or others may write to it (0755 is needed)", STATUS_PERMISSION_DENIED)};
    }
    return directory;
}

}  // namespace hwsched::registry
