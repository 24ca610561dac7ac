/*
 * The object table of a fuzzed parcel: entries that are unresolved (empty),
 * or that hold a local binder of a class no interface knows.
 */
#pragma once

#include "core/strong_binder.h"
#include "fuzz_bytes.h"

#include <vector>

namespace hwsched::fuzz {

// The most entries an input may ask for: enough to index past, before and
// into a table, small enough to keep a run cheap.
inline constexpr unsigned kMaxFuzzObjects = 7;

// One byte: the low three bits are the entry count; bit k+3 makes entry k
// (k < 5) a live binder instead of an empty entry.
std::vector<core::StrongBinder> takeObjectTable(FuzzBytes& in);

// The live binder of those entries: one for the whole run, held here.
AIBinder* fuzzBinder();

}  // namespace hwsched::fuzz
