/*
 * How a Call stream names its Link: the Link's token, in hex, in this
 * metadata entry.
 */
#pragma once

#include <string>

namespace hwsched::bridge {

inline constexpr char kLinkMetadata[] = "hwsched-link";

inline std::string tokenText(const std::string& token) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : token) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

}  // namespace hwsched::bridge
