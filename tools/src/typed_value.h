/*
 * Values of any interface's transactions, and their reading and writing in
 * a parcel: what `hwsched call` sends and reads back. On the command line a
 * value is typed as TYPE:VALUE ("int32:7", "string:hello", "int32[]:[1,2]")
 * in the form by code, or as VALUE alone where a description gives the
 * type. Parsing happens before any binder exists, so that a bad word is a
 * usage error and never a call.
 *
 * Values as words:
 *   bool            true, false, 1 or 0
 *   integers        decimal, checked against the type's range
 *   float, double   decimal or exponent form, inf, nan
 *   string          the text as it is
 *   T[]             a JSON array of T: [1, 2], ["a", null], []
 *   byte[]          also hex digits after 0x: 0x00ff10
 *   binder          only (null): an object cannot be named on a command line
 * `(null)` is a null string, array or binder (a string that is the text
 * "(null)" is written `\(null)`).
 */
#pragma once

#include <android/binder_parcel.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hwsched::cli {

enum class ValueType {
    kBool,
    kByte,
    kInt32,
    kUint32,
    kInt64,
    kUint64,
    kFloat,
    kDouble,
    kString,
    kBinder
};

/* A value's whole type: an element type, or an array of it. */
struct TypeSpec {
    TypeSpec(ValueType type = ValueType::kInt32, bool is_array = false)  // NOLINT: a type is a spec
        : element(type), array(is_array) {}
    bool operator==(const TypeSpec& other) const {
        return element == other.element && array == other.array;
    }

    ValueType element;
    bool array;
};

struct TypedValue {
    ValueType type = ValueType::kInt32;  // the element type of an array
    bool array = false;
    // A null string, array or binder (and then `value` and `elements` are
    // empty); a binder read from a reply that is not null shows as its
    // descriptor in `value`.
    bool null = false;
    std::variant<bool, int8_t, int32_t, uint32_t, int64_t, uint64_t, float, double, std::string>
            value;
    std::vector<TypedValue> elements;  // of an array, each of `type`

    TypeSpec spec() const { return {type, array}; }
};

/* "bool, byte, int32, ...": the type names the command line takes. */
std::string valueTypeNames();
/* "int32", "string[]". */
std::string typeSpecName(const TypeSpec& spec);
const char* valueTypeName(ValueType type);

/* "int32:-5" into *value; false with a one-line *error that names the word
 * and what is wrong with it. Everything after the first ':' is the value, so
 * a string may hold ':' too. */
[[nodiscard]] bool parseTypedValue(const std::string& word, TypedValue* value, std::string* error);
/* The value of a word of a known type; *error says what is wrong, without
 * naming the word. */
[[nodiscard]] bool parseValueOf(const TypeSpec& spec, const std::string& text, TypedValue* value,
                                std::string* error);
/* "int32,string[]" into *types. */
[[nodiscard]] bool parseValueTypes(const std::string& list, std::vector<TypeSpec>* types,
                                   std::string* error);

/* Appends the value as its type is laid out in a parcel: an array of bytes
 * as the byte-array record, of anything else as an int32 count (-1 for
 * null) and then each element. */
[[nodiscard]] binder_status_t writeTypedValue(AParcel* parcel, const TypedValue& value);
/* Reads the next value of `spec` at the parcel's position. */
[[nodiscard]] binder_status_t readTypedValue(const AParcel* parcel, const TypeSpec& spec,
                                             TypedValue* value);

/* "int32 -5", "string \"text\"" (strings quoted as JSON, so that any byte
 * shows), "byte[] 0x00ff", "string (null)", and the JSON form
 * {"type": ..., "value": ...} (arrays as JSON arrays, null as null). */
std::string typedValueText(const TypedValue& value);
nlohmann::json typedValueJson(const TypedValue& value);
/* The value alone, as a by-name call prints it: a string as its text,
 * anything else as typedValueText() shows it without its type. */
std::string typedValuePlain(const TypedValue& value);

}  // namespace hwsched::cli
