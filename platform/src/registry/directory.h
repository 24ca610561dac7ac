// The registry directory: where it is, and whether it is safe to use.
//
// HWSCHED_REGISTRY_DIR names it; without it, "$XDG_RUNTIME_DIR/binder" when
// XDG_RUNTIME_DIR is an absolute path, else "/tmp/hwsched-binder-<euid>".
//
// Whoever may write to the directory may put a socket of theirs under a
// service's name, and whoever may read it learns who serves what, so it is
// created 0700 and checked before every use: a real directory (a symbolic
// link is refused), owned by the effective user, and open to nobody else (a
// directory shared on purpose may be readable by others, never writable). A
// refusal is logged with why (log/log.h).
#pragma once

#include <string>

#include "os/result.h"
#include "os/unique_fd.h"

namespace hwsched::registry {

inline constexpr const char* kRegistryDirVariable = "HWSCHED_REGISTRY_DIR";

// Who besides the owner may use a registry directory. A user's own registry
// is kOwnerOnly; a registry meant to be found by other users opts out of that
// (its sockets' own modes and the access policy decide who may connect).
enum class DirectoryAccess {
    kOwnerOnly,         // no permission for group or others (mode 0700)
    kReadableByOthers,  // group and others may read and search, not write
};

struct DirectoryPath {
    std::string path;
    bool isDefault;  // missing parents are made only for the default
};

// The directory the environment names, without touching the file system.
// STATUS_BAD_VALUE (with a message) for a relative HWSCHED_REGISTRY_DIR.
[[nodiscard]] os::Result<DirectoryPath> resolveRegistryDirectory();

// Creates `path` (mode 0700) when it is missing, with its missing parents when
// `createParents`, checks it and opens it. The descriptor names the directory
// that was checked, whatever later happens to the path.
[[nodiscard]] os::Result<os::UniqueFd> openRegistryDirectory(
        const std::string& path, bool createParents,
        DirectoryAccess access = DirectoryAccess::kOwnerOnly);

}  // namespace hwsched::registry
