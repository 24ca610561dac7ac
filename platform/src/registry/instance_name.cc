/*
 * Checks instance names and maps them to flat file names and back. Decoding reruns the check on
 * its result, so a file name is accepted only when a well-formed instance name encodes to it.
 */
#include "registry/instance_name.h"

#include <algorithm>

namespace hwsched::registry {
namespace {

constexpr char kEncodedSlash = ':';

bool allowedByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
}

}  // namespace

binder_status_t checkInstanceName(std::string_view name) {
    if (name.empty() || name.size() > kMaxInstanceNameLength) return STATUS_BAD_VALUE;
    if (!std::all_of(name.begin(), name.end(), allowedByte)) return STATUS_BAD_VALUE;  // NUL included
    size_t start = 0;
    for (;;) {
        // A trailing slash leaves start equal to the size, so "a/" yields an empty last component
        // and is refused.
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return STATUS_BAD_VALUE;
        if (end == name.size()) return STATUS_OK;
        start = end + 1;
    }
}

std::string encodeInstanceName(std::string_view name) {
    std::string encoded(name);
    std::replace(encoded.begin(), encoded.end(), '/', kEncodedSlash);
    return encoded;
}

std::optional<std::string> decodeInstanceName(std::string_view fileName) {
    // A literal slash would survive the replacement below, and "a/b" would then decode to the same
    // name as "a:b".
    if (fileName.find('/') != std::string_view::npos) return std::nullopt;
    std::string name(fileName);
    std::replace(name.begin(), name.end(), kEncodedSlash, '/');
    if (checkInstanceName(name) != STATUS_OK) return std::nullopt;
    return name;
}

}  // namespace hwsched::registry
