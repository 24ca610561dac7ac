/*
 * An interface's description (hwsched/binder_description.h): the methods of
 * a binder class, as its code attached them or as a peer sent them. Both are
 * held to the same rules (validateDescription), so a description that a
 * reader holds is always one that a class could have attached.
 *
 * The encoding that carries it between processes is written down in
 * description.cc. Nothing here makes an OS call.
 */
#pragma once

#include <hwsched/binder_description.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hwsched::core {

// Methods of one description: far above any interface's, and a bound on
// what one from a peer may make the reader hold.
inline constexpr size_t kMaxDescribedMethods = 1024;
// Arguments, and results, of one method.
inline constexpr uint32_t kMaxDescribedValues = 64;
// Interface descriptors are package-qualified names, as on the wire.
inline constexpr size_t kMaxDescribedDescriptorSize = 512;
// Method and value names are identifiers; 128 bytes is ample.
inline constexpr size_t kMaxDescribedNameSize = 128;
// The largest encoded description: the limits above allow far more, but no
// interface comes near a quarter of a megabyte of names.
inline constexpr size_t kMaxDescriptionSize = 256u * 1024;

struct DescribedValue {
    int32_t type = 0;
    std::string name;  // may be empty
};

struct DescribedMethod {
    std::string name;
    uint32_t code = 0;
    uint32_t flags = 0;
    std::vector<DescribedValue> arguments;
    std::vector<DescribedValue> results;

    bool oneway() const { return (flags & AHWSCHED_METHOD_ONEWAY) != 0; }
    bool statusHeader() const { return (flags & AHWSCHED_METHOD_STATUS_HEADER) != 0; }
};

// The name of a type ("int32", "byte[]"), or null for a type that is none.
const char* describedTypeName(int32_t type);

}  // namespace hwsched::core

// The C type of the header, with the C view of its methods. Filled by
// makeDescription() or decodeDescription() and then finished, which checks
// every rule and builds the view; immutable afterwards, so any thread may
// read it.
struct AHwschedDescription {
  public:
    AHwschedDescription() = default;
    AHwschedDescription(const AHwschedDescription&) = delete;
    AHwschedDescription& operator=(const AHwschedDescription&) = delete;

    // STATUS_OK once the fields keep every rule (then sorted by code and
    // viewed); STATUS_BAD_VALUE otherwise.
    [[nodiscard]] binder_status_t finish();

    // The method of `code`, or null.
    const hwsched::core::DescribedMethod* find(uint32_t code) const;

    std::string descriptor;
    std::vector<hwsched::core::DescribedMethod> methods;  // in code order once finished
    // Point into methods and parameters; built by finish().
    std::vector<AHwschedMethod> view;
    std::vector<AHwschedParameter> parameters;
};

namespace hwsched::core {

// A description of `descriptor`'s methods[0..count), copied. STATUS_OK and
// *out; STATUS_UNEXPECTED_NULL or STATUS_BAD_VALUE as
// AHwschedDescription_attach says.
[[nodiscard]] binder_status_t makeDescription(const std::string& descriptor,
                                              const AHwschedMethod* methods, size_t count,
                                              std::unique_ptr<AHwschedDescription>* out);

// Appends the encoding of description to *out.
void encodeDescription(const AHwschedDescription& description, std::vector<uint8_t>* out);

// Decodes bytes that a peer sent: null unless they are exactly one encoding
// of a description that keeps every rule. This is the entry point for
// feeding untrusted bytes to the decoder.
std::unique_ptr<AHwschedDescription> decodeDescription(const uint8_t* data, size_t size);

}  // namespace hwsched::core
