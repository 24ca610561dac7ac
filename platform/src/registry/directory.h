// The registry directory: where it is, and whether it is safe to use.
//
// Two registries exist. The per-user one is the default: HWSCHED_REGISTRY_DIR
// names it; without it, "$XDG_RUNTIME_DIR/binder" when XDG_RUNTIME_DIR is an
// absolute path, else "/tmp/hwsched-binder-<euid>".
//
// Whoever may write to the directory may put a socket of theirs under a
// service's name, and whoever may read it learns who serves what, so it is
// created 0700 and checked before every use: a real directory (a symbolic
// link is refused), owned by the effective user, and open to nobody else (a
// directory shared on purpose may be readable by others, never writable). A
// refusal is logged with why (log/log.h).
//
// HWSCHED_REGISTRY=system selects the system registry instead, one for the
// machine: HWSCHED_SYSTEM_REGISTRY_DIR, else /run/hwsched. It depends on no
// login's environment, so a service under a service manager (no
// XDG_RUNTIME_DIR, a private /tmp) finds the same one as its clients. It is
// owned by root and readable by everyone, and only root writes to it; the
// registry/system_names.h layout inside it says who owns which name.
#pragma once

#include <string>

#include "os/result.h"
#include "os/unique_fd.h"

namespace hwsched::registry {

inline constexpr const char* kRegistryDirVariable = "HWSCHED_REGISTRY_DIR";
inline constexpr const char* kRegistryKindVariable = "HWSCHED_REGISTRY";
inline constexpr const char* kSystemRegistryDirVariable = "HWSCHED_SYSTEM_REGISTRY_DIR";
inline constexpr const char* kDefaultSystemRegistryDir = "/run/hwsched";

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
    bool isSystem = false;
};

// The registry a process chose over the environment's HWSCHED_REGISTRY.
enum class RegistryChoice { kFromEnvironment, kUser, kSystem };
// From now on, for every later resolveRegistryDirectory(). Any thread.
void chooseRegistry(RegistryChoice choice);

// The directory the environment names (or the registry the process
// chose), without touching the file system.
// STATUS_BAD_VALUE (with a message) for a relative HWSCHED_REGISTRY_DIR.
[[nodiscard]] os::Result<DirectoryPath> resolveRegistryDirectory();

// Creates `path` (mode 0700) when it is missing, with its missing parents when
// `createParents`, checks it and opens it. The descriptor names the directory
// that was checked, whatever later happens to the path.
[[nodiscard]] os::Result<os::UniqueFd> openRegistryDirectory(
        const std::string& path, bool createParents,
        DirectoryAccess access = DirectoryAccess::kOwnerOnly);

// Opens the system registry at `path`: it must exist, be a real directory
// owned by root and writable by nobody else. `create` (for root) makes it
// first, mode 0755.
[[nodiscard]] os::Result<os::UniqueFd> openSystemRegistryDirectory(const std::string& path, bool create = false);

}  // namespace hwsched::registry
