/*
 * JSON text written by hand for the runtime's diagnostics (the libraries use
 * no JSON library). Only what the stats report and the monitor's lines need.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hwsched::runtime {

// Appends `text` as a JSON string. Texts may come from a peer (a proxy's
// descriptor) and need not be UTF-8: every byte outside printable ASCII is
// written as \u00XX, so the line is always valid JSON.
void appendJsonString(std::string* out, std::string_view text);

// Bytes as a JSON string of two lowercase hex digits each.
void appendJsonHex(std::string* out, const uint8_t* data, size_t size);
void appendJsonNumber(std::string* out, uint64_t value);
void appendJsonNumber(std::string* out, int64_t value);

}  // namespace hwsched::runtime
