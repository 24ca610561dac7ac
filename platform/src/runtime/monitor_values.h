/*
 * The values of a transaction as the monitor shows them (`hwsched monitor
 * --args`): the first bytes of its request and reply, decoded by the types
 * that the class's description gives (hwsched/binder_description.h), as
 * JSON. The bytes are a bounded copy, so a value may be cut where the copy
 * ends; a caller's bytes are never trusted: a record that does not decode
 * ends the values there.
 *
 * Nothing here makes an OS call; any thread may use it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/description.h"

namespace hwsched::runtime {

// A status header at the start of a reply (parcel/parcel.cc describes its
// records).
struct StatusHeaderParts {
    int32_t exception = 0;
    int32_t error_code = 0;    // service-specific error or transport status
    std::string_view message;  // points into the bytes read
    size_t size = 0;           // bytes the header takes
};

// Reads the header at the start of data[0..size); false when the bytes end
// first or hold no header. A message longer than the bytes is cut to them
// when `partial` (the bytes are the start of a longer reply); the error code
// is then 0.
bool readStatusHeader(const uint8_t* data, size_t size, bool partial, StatusHeaderParts* out);

// How decoding values ended.
enum class ValuesEnd {
    kWhole,      // every value decoded
    kCut,        // the bytes ran out: the copy was shorter than the parcel
    kMalformed,  // a record does not decode as its type says
};

// Appends the values decoded from data[0..size) as a JSON array; `whole`
// tells whether the bytes are the parcel's whole data. A string or byte
// array that the bytes cut short is shown as far as they go.
ValuesEnd appendValues(std::string* out, const std::vector<core::DescribedValue>& values,
                       const uint8_t* data, size_t size, bool whole);

}  // namespace hwsched::runtime
