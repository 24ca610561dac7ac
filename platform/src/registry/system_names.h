// The layout of the system registry, and what giving a name to a service
// account prepares in it.
//
// The system directory (root's, 0755) holds, for each name given away:
//   <encoded name>            the record: owned by the service account, 0644.
//                             Empty while its service is down, else
//                             "<pid> <socket name>\n". Only root can create,
//                             rename or remove files here, so nobody but the
//                             account can take the name or write the record,
//                             even while the service is down.
//   @<uid>/                   the account's own directory (its, 0755): its
//                             sockets (0666: the policy decides at the hello
//                             who may call, not the socket's mode), and
//   @<uid>/lock@<encoded>     0600, locked while a process of the account
//                             serves the name, so that two of its processes
//                             never both register it.
//   act@<encoded>             a socket that the service manager holds for a
//                             socket-activated instance (root's): the name
//                             counts as registered while it is there.
// A client trusts a record only as far as its owner: the socket it names
// must be in the owner's directory, and the process that answers on it must
// run as the owner (or as root, such as the service manager holding an
// activation socket).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <android/binder_status.h>

namespace hwsched::registry {

// The record names a socket in @<uid>/ ("svc@...") or an activation socket.
inline constexpr std::string_view kActivationPrefix = "act@";
inline constexpr std::string_view kLockPrefix = "lock@";

// The longest instance name (encoded) that an activation socket can carry:
// a socket's name must fit in a socket address after "/proc/self/fd/N/".
inline constexpr size_t kMaxActivatedNameLength = 76;

std::string userDirectoryName(uid_t uid);
// The lock file's name in the user's directory: "lock@<encoded>", with the
// end of a long name replaced by its hash so that it fits NAME_MAX.
std::string lockFileName(std::string_view instance);
// "act@<encoded>", or empty for a name too long for one.
std::string activationSocketName(std::string_view instance);

// Gives `instance` to `uid` (primary group `gid`) in the system registry
// open at `dir`: makes the account's directory and an empty record owned by
// it. A record that another account held is taken from it. Root only.
[[nodiscard]] binder_status_t prepareSystemName(int dir, std::string_view instance, uid_t uid, gid_t gid,
                                                std::string* why);
// Takes the name back: removes its record and lock file. Root only.
[[nodiscard]] binder_status_t releaseSystemName(int dir, std::string_view instance, std::string* why);

}  // namespace hwsched::registry
