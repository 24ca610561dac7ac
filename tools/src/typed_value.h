/*
 * Values of any interface's transactions, typed on the command line as
 * TYPE:VALUE ("int32:7", "string:hello", "bool:true"), and their reading and
 * writing in a parcel: what `hwsched call --descriptor D --code N` sends and
 * reads back. Parsing happens before any binder exists, so that a bad word is
 * a usage error and never a call.
 */
#pragma once

#include <android/binder_parcel.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hwsched::cli {

enum class ValueType { kBool, kByte, kInt32, kUint32, kInt64, kUint64, kFloat, kDouble, kString };

struct TypedValue {
    ValueType type = ValueType::kInt32;
    std::variant<bool, int8_t, int32_t, uint32_t, int64_t, uint64_t, float, double, std::string>
            value;
};

/* "bool, byte, int32, ...": the type names the command line takes. */
std::string valueTypeNames();
const char* valueTypeName(ValueType type);

/* "int32:-5" into *value; false with a one-line *error that names the word
 * and what is wrong with it. Everything after the first ':' is the value, so
 * a string may hold ':' too. */
[[nodiscard]] bool parseTypedValue(const std::string& word, TypedValue* value, std::string* error);
/* "int32,string" into *types. */
[[nodiscard]] bool parseValueTypes(const std::string& list, std::vector<ValueType>* types,
                                   std::string* error);

/* Appends the value as its type is laid out in a parcel. */
[[nodiscard]] binder_status_t writeTypedValue(AParcel* parcel, const TypedValue& value);
/* Reads the next value of `type` at the parcel's position. */
[[nodiscard]] binder_status_t readTypedValue(const AParcel* parcel, ValueType type,
                                             TypedValue* value);

/* "int32 -5", "string \"text\"" (strings quoted as JSON, so that any byte
 * shows), and the JSON form {"type": ..., "value": ...}. */
std::string typedValueText(const TypedValue& value);
nlohmann::json typedValueJson(const TypedValue& value);

}  // namespace hwsched::cli
