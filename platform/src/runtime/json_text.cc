/*
 * Appends quoted text, hex and decimal numbers to the end of the caller's string without clearing
 * it, so successive calls build up one line; commas and keys are the caller's part.
 */
#include "runtime/json_text.h"

#include <cinttypes>
#include <cstdio>

namespace hwsched::runtime {

void appendJsonString(std::string* out, std::string_view text) {
    out->push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out->push_back(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            out->append(escaped);
        }
    }
    out->push_back('"');
}

void appendJsonHex(std::string* out, const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    out->push_back('"');
    for (size_t i = 0; i < size; ++i) {
        out->push_back(kDigits[data[i] >> 4]);
        out->push_back(kDigits[data[i] & 0xf]);
    }
    out->push_back('"');
}

void appendJsonNumber(std::string* out, uint64_t value) {
    // The longest uint64_t has 20 digits, so 21 bytes with the terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    out->append(text);
}

void appendJsonNumber(std::string* out, int64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRId64, value);
    out->append(text);
}

}  // namespace hwsched::runtime
