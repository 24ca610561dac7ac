/*
 * The encoding of a description, as the runtime sends it to a process that
 * asks (wire/wire.h, kDescribe). Host byte order, nothing aligned:
 *
 *   u32 descriptor_size, descriptor bytes (printable ASCII, no blank)
 *   u32 method_count                      <= kMaxDescribedMethods
 *   method_count times, in code order:
 *     u32 code, u32 flags (AHWSCHED_METHOD_*), u32 name_size, name bytes,
 *     u32 argument_count, argument_count values,
 *     u32 result_count, result_count values
 *   value: i32 type, u32 name_size, name bytes (0: no name)
 *
 * The whole is at most kMaxDescriptionSize bytes. A decoder takes exactly
 * one encoding and nothing after it, and holds it to the rules of
 * AHwschedDescription_attach, so that a peer's bytes never reach a reader
 * with a name that is not an identifier, a type that is none, or two
 * methods of one code.
 */
#include "core/description.h"

#include <algorithm>
#include <cstring>

namespace hwsched::core {
namespace {

// Both spellings are stored whole, so a lookup can hand out a pointer to a string literal: it
// needs no buffer and no release by the caller.
struct TypeName {
    int32_t type;
    const char* name;
    const char* array_name;
};

constexpr TypeName kTypeNames[] = {
        {AHWSCHED_TYPE_BOOL, "bool", "bool[]"},
        {AHWSCHED_TYPE_BYTE, "byte", "byte[]"},
        {AHWSCHED_TYPE_INT32, "int32", "int32[]"},
        {AHWSCHED_TYPE_UINT32, "uint32", "uint32[]"},
        {AHWSCHED_TYPE_INT64, "int64", "int64[]"},
        {AHWSCHED_TYPE_UINT64, "uint64", "uint64[]"},
        {AHWSCHED_TYPE_FLOAT, "float", "float[]"},
        {AHWSCHED_TYPE_DOUBLE, "double", "double[]"},
        {AHWSCHED_TYPE_STRING, "string", "string[]"},
        {AHWSCHED_TYPE_BINDER, "binder", "binder[]"},
};

// The flags finish() accepts; one bit outside this mask rejects the whole description. A new flag
// has to be added here before a class can attach it or a peer can send it.
constexpr uint32_t kKnownFlags = AHWSCHED_METHOD_ONEWAY | AHWSCHED_METHOD_STATUS_HEADER;

// Spelled out in ASCII ranges instead of isalpha(), so the result does not depend on the locale. A
// digit passes except in first place: "get2" is an identifier, "2get" is not.
bool isIdentifier(const std::string& name) {
    if (name.empty() || name.size() > kMaxDescribedNameSize) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The two comparisons also refuse bytes from 0x80 up, whether char is signed (they are negative,
// so below the blank) or unsigned (they are above 0x7f).
bool isDescriptor(const std::string& descriptor) {
    return !descriptor.empty() && descriptor.size() <= kMaxDescribedDescriptorSize &&
           std::all_of(descriptor.begin(), descriptor.end(),
                       [](char c) { return c > ' ' && c < 0x7f; });
}

// An empty value name is allowed, unlike an empty method name, since isIdentifier() alone would
// refuse it.
bool valuesKeepRules(const std::vector<DescribedValue>& values) {
    if (values.size() > kMaxDescribedValues) return false;
    return std::all_of(values.begin(), values.end(), [](const DescribedValue& value) {
        return describedTypeName(value.type) != nullptr &&
               (value.name.empty() || isIdentifier(value.name));
    });
}

// The bytes putValues() writes: 4 for the count, then 8 per value (type and name size) plus the
// name. Two values named "a" and "" take 4 + 9 + 8 = 21.
size_t valuesSize(const std::vector<DescribedValue>& values) {
    size_t size = 4;
    for (const DescribedValue& value : values) size += 8 + value.name.size();
    return size;
}

// Has to add up to what encodeDescription() appends, since finish() enforces the size limit
// through it; change the two together. A descriptor "a.B" with one method "go" and no values gives
// 4 + 3 + 4, then 12 + 2 + 4 + 4: 33 bytes.
size_t encodedSize(const AHwschedDescription& description) {
    size_t size = 4 + description.descriptor.size() + 4;
    for (const DescribedMethod& method : description.methods) {
        size += 12 + method.name.size() + valuesSize(method.arguments) +
                valuesSize(method.results);
    }
    return size;
}

// Copies without judging types or names, which finish() does later. A null name becomes an empty
// one, so the finished view shows "" where the caller passed null.
bool copyValues(const AHwschedParameter* values, uint32_t count,
                std::vector<DescribedValue>* out) {
    // Checked before the loop, so an excessive count never leads to reading that many entries from
    // the caller's array.
    if (count > kMaxDescribedValues) return false;
    if (count > 0 && values == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        out->push_back({values[i].type, values[i].name != nullptr ? values[i].name : ""});
    }
    return true;
}

// A bounds-checked cursor over bytes it does not own; they must outlive it. After a failed read
// the earlier fields stay consumed, so the caller has to give up on the whole input.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), remaining_(size) {}

    template <typename Int>
    bool number(Int* value) {
        const uint8_t* at = take(sizeof(*value));
        // memcpy because fields lie at any offset: a name of 3 bytes leaves the next number
        // unaligned. On failure *value keeps what it held.
        if (at != nullptr) std::memcpy(value, at, sizeof(*value));
        return at != nullptr;
    }
    bool u32(uint32_t* value) { return number(value); }
    bool i32(int32_t* value) { return number(value); }
    // A size, then that many bytes; the size is checked against what
    // remains before anything is allocated.
    bool text(size_t most, std::string* out) {
        uint32_t size = 0;
        // `most` is the limit for this kind of text, so an oversized name is refused even when all
        // its bytes are present.
        if (!u32(&size) || size > most) return false;
        const uint8_t* at = take(size);
        if (at != nullptr) out->assign(reinterpret_cast<const char*>(at), size);
        return at != nullptr;
    }
    bool values(std::vector<DescribedValue>* out) {
        uint32_t count = 0;
        // Each value takes 8 bytes at least: a count beyond what remains lies.
        if (!u32(&count) || count > kMaxDescribedValues || count > remaining_ / 8) return false;
        // The count has passed both bounds by now: with 20 bytes left after it, at most 20 / 8 = 2
        // values are allocated.
        out->resize(count);
        for (DescribedValue& value : *out) {
            if (!i32(&value.type) || !text(kMaxDescribedNameSize, &value.name)) return false;
        }
        return true;
    }
    bool done() const { return remaining_ == 0; }
    size_t remaining() const { return remaining_; }

  private:
    // The next size bytes, or null when fewer remain.
    const uint8_t* take(size_t size) {
        // Compares sizes before moving the pointer, so a huge size can neither overflow the
        // addition nor carry data_ past the end. Taking 0 bytes at the very end succeeds.
        if (size > remaining_) return nullptr;
        const uint8_t* at = data_;
        data_ += size;
        remaining_ -= size;
        return at;
    }

    // take() moves both together, so that data_ + remaining_ stays the end of the input.
    const uint8_t* data_;
    size_t remaining_;
};

void put32(std::vector<uint8_t>* out, uint32_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(value));
}

void putText(std::vector<uint8_t>* out, const std::string& text) {
    put32(out, static_cast<uint32_t>(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

void putValues(std::vector<uint8_t>* out, const std::vector<DescribedValue>& values) {
    put32(out, static_cast<uint32_t>(values.size()));
    for (const DescribedValue& value : values) {
        // The cast keeps the bits, so Reader::i32() gets the same signed type back.
        put32(out, static_cast<uint32_t>(value.type));
        putText(out, value.name);
    }
}

}  // namespace

// Splits off the array bit and looks up the element type, so one table row serves both forms.
// valuesKeepRules() relies on the null to refuse unknown types.
const char* describedTypeName(int32_t type) {
    const bool array = (type & AHWSCHED_TYPE_ARRAY) != 0;
    const int32_t element = type & ~AHWSCHED_TYPE_ARRAY;
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == element) return array ? entry.array_name : entry.name;
    }
    return nullptr;
}

// Copies everything, so the caller's arrays and strings need not outlive the call. *out is
// assigned only on success. Methods may come in any order, as finish() sorts them.
binder_status_t makeDescription(const std::string& descriptor, const AHwschedMethod* methods,
                                size_t count, std::unique_ptr<AHwschedDescription>* out) {
    if (methods == nullptr && count > 0) return STATUS_UNEXPECTED_NULL;
    if (count > kMaxDescribedMethods) return STATUS_BAD_VALUE;
    auto description = std::make_unique<AHwschedDescription>();
    description->descriptor = descriptor;
    description->methods.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const AHwschedMethod& method = methods[i];
        // A std::string cannot be built from null, so this must come before the copy of the name.
        if (method.name == nullptr) return STATUS_BAD_VALUE;
        DescribedMethod copy;
        copy.name = method.name;
        copy.code = method.code;
        copy.flags = method.flags;
        if (!copyValues(method.arguments, method.argument_count, &copy.arguments) ||
            !copyValues(method.results, method.result_count, &copy.results)) {
            return STATUS_BAD_VALUE;
        }
        description->methods.push_back(std::move(copy));
    }
    if (const binder_status_t status = description->finish(); status != STATUS_OK) return status;
    *out = std::move(description);
    return STATUS_OK;
}

// Expects a finished description: finish() has put the methods in code order and held the total to
// kMaxDescriptionSize. Neither is checked again here.
void encodeDescription(const AHwschedDescription& description, std::vector<uint8_t>* out) {
    putText(out, description.descriptor);
    put32(out, static_cast<uint32_t>(description.methods.size()));
    for (const DescribedMethod& method : description.methods) {
        put32(out, method.code);
        put32(out, method.flags);
        putText(out, method.name);
        putValues(out, method.arguments);
        putValues(out, method.results);
    }
}

// Reads the fields in the order encodeDescription() writes them, with structure and sizes checked
// on the way; the rules on names, types, flags and codes are left to finish().
std::unique_ptr<AHwschedDescription> decodeDescription(const uint8_t* data, size_t size) {
    // With null refused here, a null from Reader::take() can only mean that too few bytes remain.
    if (data == nullptr || size > kMaxDescriptionSize) return nullptr;
    Reader reader(data, size);
    auto description = std::make_unique<AHwschedDescription>();
    uint32_t count = 0;
    // A method takes 20 bytes at least.
    if (!reader.text(kMaxDescribedDescriptorSize, &description->descriptor) || !reader.u32(&count) ||
        count > kMaxDescribedMethods || count > reader.remaining() / 20) {
        return nullptr;
    }
    // The division above bounds this allocation by the input: 45 bytes left allow 45 / 20 = 2
    // methods, whatever count was sent.
    description->methods.resize(count);
    for (DescribedMethod& method : description->methods) {
        if (!reader.u32(&method.code) || !reader.u32(&method.flags) ||
            !reader.text(kMaxDescribedNameSize, &method.name) ||
            !reader.values(&method.arguments) || !reader.values(&method.results)) {
            return nullptr;
        }
    }
    // Leftover bytes are refused before finish() spends work on sorting and building the view.
    if (!reader.done() || description->finish() != STATUS_OK) return nullptr;
    return description;
}

}  // namespace hwsched::core

using hwsched::core::DescribedMethod;
using hwsched::core::DescribedValue;

// Checks come first and the view is built last, so a failure leaves view and parameters as they
// were, though methods may already be reordered.
binder_status_t AHwschedDescription::finish() {
    if (!hwsched::core::isDescriptor(descriptor)) return STATUS_BAD_VALUE;
    // Sorting makes equal codes neighbours, so the loop finds duplicates by looking one back: 7,
    // 3, 7 becomes 3, 7, 7 and fails at the third. It must also precede the view, because moving a
    // method can move the characters its c_str() points to.
    std::sort(methods.begin(), methods.end(),
              [](const DescribedMethod& a, const DescribedMethod& b) { return a.code < b.code; });
    size_t value_count = 0;
    for (size_t i = 0; i < methods.size(); ++i) {
        const DescribedMethod& method = methods[i];
        if (i > 0 && methods[i - 1].code == method.code) return STATUS_BAD_VALUE;
        if (!hwsched::core::isIdentifier(method.name) ||
            (method.flags & ~hwsched::core::kKnownFlags) != 0 ||
            !hwsched::core::valuesKeepRules(method.arguments) ||
            !hwsched::core::valuesKeepRules(method.results)) {
            return STATUS_BAD_VALUE;
        }
        // A one-way call has no reply to carry results or a header in.
        if (method.oneway() && (method.statusHeader() || !method.results.empty())) {
            return STATUS_BAD_VALUE;
        }
        value_count += method.arguments.size() + method.results.size();
    }
    // Runs before the reservations, so they too are bounded: a value counts for at least 8 bytes
    // here, which keeps value_count below 32768.
    if (hwsched::core::encodedSize(*this) > hwsched::core::kMaxDescriptionSize) {
        return STATUS_BAD_VALUE;
    }
    // Reserved whole first, so that the pointers taken below stay valid.
    parameters.clear();
    parameters.reserve(value_count);
    view.clear();
    view.reserve(methods.size());
    // Appends one list to the shared parameters array and returns where it begins, or null for an
    // empty list. If the first method has two arguments and one result, its arguments start at
    // parameters[0] and its results at parameters[2].
    auto viewValues = [this](const std::vector<DescribedValue>& values) {
        const AHwschedParameter* first = parameters.data() + parameters.size();
        for (const DescribedValue& value : values) {
            parameters.push_back({value.type, value.name.c_str()});
        }
        return values.empty() ? nullptr : first;
    };
    for (const DescribedMethod& method : methods) {
        AHwschedMethod entry{};
        entry.name = method.name.c_str();
        entry.code = method.code;
        entry.flags = method.flags;
        entry.arguments = viewValues(method.arguments);
        entry.argument_count = static_cast<uint32_t>(method.arguments.size());
        entry.results = viewValues(method.results);
        entry.result_count = static_cast<uint32_t>(method.results.size());
        view.push_back(entry);
    }
    return STATUS_OK;
}

// A binary search, correct only after finish() has sorted the methods and ruled out duplicate
// codes. The pointer lives as long as the description.
const DescribedMethod* AHwschedDescription::find(uint32_t code) const {
    auto found = std::lower_bound(methods.begin(), methods.end(), code,
                                  [](const DescribedMethod& method, uint32_t wanted) {
                                      return method.code < wanted;
                                  });
    // lower_bound() gives the first code not below the wanted one, which may be another: among 1,
    // 3 and 7, a search for 4 lands on 7, hence the comparison.
    return found != methods.end() && found->code == code ? &*found : nullptr;
}
