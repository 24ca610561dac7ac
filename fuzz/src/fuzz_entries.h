/*
 * The fuzzed entry points. Each takes one input and runs it through a parser
 * that takes bytes from a peer; each must return normally for every input.
 * The libFuzzer targets call them, and so does the replay test, which runs the
 * checked-in corpus and every crash input found so far in the normal build.
 *
 * Input layouts (what the seed generator writes) are described at the top of
 * each entry's source file.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwsched::fuzz {

// Typed reads of a parcel, in the order and kinds the input chooses.
void parcelReads(const uint8_t* data, size_t size);
// A byte stream arriving on a connection, cut into reads as the input
// chooses, decoded frame by frame.
void frameStream(const uint8_t* data, size_t size);
// One transaction (code, flags, request parcel) on a service implementation's
// binder, through the interface's dispatcher.
void dispatcher(const uint8_t* data, size_t size);
// The reader end of a shared-memory ring over pages a peer writes anything
// into, between the reads as the input chooses.
void ringReader(const uint8_t* data, size_t size);
// The description a service sends when asked for it.
void descriptionDecoder(const uint8_t* data, size_t size);
// A transaction's first bytes, decoded for a monitor by a description's types.
void monitorValues(const uint8_t* data, size_t size);

}  // namespace hwsched::fuzz
