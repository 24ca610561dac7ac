/*
 * Builds the file names of the system registry and changes its files when a name is given to an
 * account or taken back. prepareSystemName() makes the account's directory first and the record
 * second, and may be repeated for the same account. releaseSystemName() learns from the record's
 * owner which account's directory holds the lock file. On failure both leave a message in *why.
 */
#include "registry/system_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/syscall.h"
#include "registry/instance_name.h"

namespace hwsched::registry {
namespace {

constexpr mode_t kUserDirectoryMode = 0755;
constexpr mode_t kRecordMode = 0644;

// `error` is a negative errno value: it is negated for strerror() and returned unchanged as the
// status.
binder_status_t fail(std::string* why, const std::string& what, int error) {
    *why = what + ": " + std::strerror(-error);
    return error;
}

}  // namespace

std::string userDirectoryName(uid_t uid) { return "@" + std::to_string(uid); }

std::string lockFileName(std::string_view instance) {
    constexpr size_t kKeptBytes = 200;  // the rest of 255 holds the prefix and the hash
    const std::string encoded = encodeInstanceName(instance);
    std::string name = std::string(kLockPrefix) + encoded;
    // With the 5-byte prefix, an encoded name of up to 250 bytes fits as it is. A longer one
    // becomes 5 + 200 + 1 + 16 = 222 bytes. The hash covers the whole encoded name, so two names
    // that share their first 200 bytes get different lock files unless their hashes collide.
    if (encoded.size() <= 255 - kLockPrefix.size()) return name;
    uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same in every process and build
    for (const char c : encoded) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kLockPrefix) + encoded.substr(0, kKeptBytes) + "." + hex;
}

std::string activationSocketName(std::string_view instance) {
    const std::string encoded = encodeInstanceName(instance);
    if (encoded.size() > kMaxActivatedNameLength) return {};
    return std::string(kActivationPrefix) + encoded;
}

binder_status_t prepareSystemName(int dir, std::string_view instance, uid_t uid, gid_t gid, std::string* why) {
    if (checkInstanceName(instance) != STATUS_OK) {
        *why = "'" + std::string(instance) + "' is not a valid instance name";
        return STATUS_BAD_VALUE;
    }
    const std::string home = userDirectoryName(uid);
    int r = os::sysCall([&] { return ::mkdirat(dir, home.c_str(), kUserDirectoryMode); });
    // An existing directory is no error: the account may already hold another name.
    if (r < 0 && r != -EEXIST) return fail(why, "cannot make " + home, r);
    // Whatever was there is made the account's, with no access for others
    // to write: a directory that someone else could write to would let them
    // put a socket of theirs under the account's name.
    const int home_fd = os::sysCall([&] { return ::openat(dir, home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (home_fd < 0) return fail(why, "cannot open " + home, home_fd);
    r = os::sysCall([&] { return ::fchown(home_fd, uid, gid); });
    // mkdirat() applies the umask, and an older directory may have any mode, so the mode is set
    // explicitly.
    if (r == 0) r = os::sysCall([&] { return ::fchmod(home_fd, kUserDirectoryMode); });
    ::close(home_fd);
    if (r < 0) return fail(why, "cannot give " + home + " to uid " + std::to_string(uid), r);

    const std::string record = encodeInstanceName(instance);
    // There is no O_TRUNC here: repeating the call for the same account must keep the line that
    // its running service wrote.
    const int fd = os::sysCall([&] {
        return ::openat(dir, record.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kRecordMode);
    });
    if (fd < 0) return fail(why, "cannot make the record " + record, fd);
    struct stat st;
    r = ::fstat(fd, &st) == 0 ? 0 : -errno;
    if (r == 0 && !S_ISREG(st.st_mode)) r = -EINVAL;
    // Must be read before fchown() changes the owner. A record of uid 1000 given to uid 1001 is
    // emptied below; one that 1001 already owns keeps its content.
    const bool handed_over = r == 0 && st.st_uid != uid;
    if (r == 0) r = os::sysCall([&] { return ::fchown(fd, uid, gid); });
    if (r == 0) r = os::sysCall([&] { return ::fchmod(fd, kRecordMode); });
    // A record of the previous holder names its socket: not the new one's.
    if (r == 0 && handed_over) r = os::sysCall([&] { return ::ftruncate(fd, 0); });
    ::close(fd);
    if (r < 0) return fail(why, "cannot give the record " + record + " to uid " + std::to_string(uid), r);
    return STATUS_OK;
}

binder_status_t releaseSystemName(int dir, std::string_view instance, std::string* why) {
    if (checkInstanceName(instance) != STATUS_OK) {
        *why = "'" + std::string(instance) + "' is not a valid instance name";
        return STATUS_BAD_VALUE;
    }
    const std::string record = encodeInstanceName(instance);
    struct stat st;
    if (::fstatat(dir, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return STATUS_OK;  // not given
    // The lock's path depends on the record's owner, so it is built before the record is removed.
    const std::string lock = userDirectoryName(st.st_uid) + "/" + lockFileName(instance);
    const int r = os::sysCall([&] { return ::unlinkat(dir, record.c_str(), 0); });
    if (r < 0 && r != -ENOENT) return fail(why, "cannot remove the record " + record, r);
    ::unlinkat(dir, lock.c_str(), 0);
    return STATUS_OK;
}

}  // namespace hwsched::registry
