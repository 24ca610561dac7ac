// Instance names and the file names they are kept under.
//
// An instance name such as "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default"
// is 1 to kMaxInstanceNameLength bytes of letters, digits and "._-/", with no
// leading "/", no empty component and no "." or ".." component. It is checked
// before it comes near the file system.
//
// In the registry directory a name is one flat file name: every "/" becomes
// ":", a byte that names never hold, so the mapping is one to one, the result
// is never longer than the name (and so fits NAME_MAX), and no file name can
// reach outside the directory. Files the registry makes for its own use hold
// "@", which neither names nor encoded names do.
#pragma once

#include <android/binder_status.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hwsched::registry {

// The longest instance name. Its encoded form must be a single file name,
// and Linux allows 255 bytes for one (NAME_MAX).
inline constexpr size_t kMaxInstanceNameLength = 255;

// STATUS_OK for a well-formed name, STATUS_BAD_VALUE otherwise.
[[nodiscard]] binder_status_t checkInstanceName(std::string_view name);

// The file name of a checked instance name.
std::string encodeInstanceName(std::string_view name);

// The instance name of a registry file name; nothing for a file name that no
// well-formed instance name encodes to (the registry's own files, strays).
std::optional<std::string> decodeInstanceName(std::string_view fileName);

}  // namespace hwsched::registry
