/*
 * Fuzzed monitor values: the first bytes of a transaction's request or
 * reply, which a caller wrote, decoded by the types of a description for a
 * watcher (runtime/monitor_values.h), and a reply's status header read from
 * them. Whatever the bytes and the types, decoding ends, reads nothing past
 * the bytes and writes balanced brackets.
 *
 * Input: u8 n (types, at most 16 taken), n times u16 type (low byte the
 * type, 0x100 set for an array of it), u8 flags (bit 0: the bytes are the
 * whole parcel; bit 1: a status header comes first), then the bytes.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "runtime/monitor_values.h"

namespace hwsched::fuzz {

void monitorValues(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const size_t count = data[0] % 17;
    size_t at = 1;
    std::vector<core::DescribedValue> types;
    for (size_t i = 0; i < count && at + 2 <= size; ++i, at += 2) {
        types.push_back({static_cast<int32_t>(data[at] | (data[at + 1] & 1) << 8), ""});
    }
    if (at >= size) return;
    const uint8_t flags = data[at++];
    const uint8_t* bytes = data + at;
    size_t left = size - at;
    if ((flags & 2) != 0) {
        runtime::StatusHeaderParts header;
        if (!runtime::readStatusHeader(bytes, left, (flags & 1) == 0, &header)) return;
        if (header.size > left || header.message.size() > left) std::abort();
        bytes += header.size;
        left -= header.size;
    }
    std::string out;
    (void)runtime::appendValues(&out, types, bytes, left, (flags & 1) != 0);
    // Strings are escaped, so brackets outside them must balance.
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth < 0) std::abort();
        }
    }
    if (depth != 0 || quoted) std::abort();
}

}  // namespace hwsched::fuzz
