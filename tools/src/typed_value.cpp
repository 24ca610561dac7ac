/*
 * Carries typed values between command line words, parcels, text and JSON. parseTypedValue splits
 * a word, finds the type by name and parses the rest; writeTypedValue then sends the result, and
 * readTypedValue fills the same struct from a reply for typedValueText or typedValueJson to show.
 * The rule that holds this together is that a TypedValue's type and the alternative held by its
 * variant agree: names are taken from the type, while writing follows the alternative.
 */
#include "typed_value.h"

#include "json_text.h"

#include <android/binder_interface_utils.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace hwsched::cli {
namespace {

struct TypeName {
    ValueType type;
    const char* name;
};

// Used in both directions, name to type and type to name, and its order is the order of the names
// in error messages. A new type needs an entry here, a case in parseValue and in readTypedValue,
// and a Writer overload if it adds an alternative to the variant.
constexpr TypeName kTypeNames[] = {
        {ValueType::kBool, "bool"},     {ValueType::kByte, "byte"},
        {ValueType::kInt32, "int32"},   {ValueType::kUint32, "uint32"},
        {ValueType::kInt64, "int64"},   {ValueType::kUint64, "uint64"},
        {ValueType::kFloat, "float"},   {ValueType::kDouble, "double"},
        {ValueType::kString, "string"},
};

// The match is exact, including case. On failure *type is left as it was, and an empty name is an
// error like any unknown one.
bool typeNamed(const std::string& name, ValueType* type, std::string* error) {
    for (const TypeName& entry : kTypeNames) {
        if (name == entry.name) {
            *type = entry.type;
            return true;
        }
    }
    *error = "unknown type '" + name + "' (types: " + valueTypeNames() + ")";
    return false;
}

// The number must fill the whole text and fit Int. from_chars takes decimal digits with no leading
// space or '+', so "12x" fails because parsing stops at the x, and "300" fails for an int8_t.
template <typename Int>
bool parseInteger(const std::string& text, Int* out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && ptr == end;
}

// strtod would skip leading white space, so that is refused first, and the end pointer must reach
// the end of the text. The words "nan" and "inf" are accepted. A float is parsed as a double and
// then checked: 1e39 is finite as a double but above the float maximum of about 3.4e38, so it is
// refused.
template <typename Real>
bool parseReal(const std::string& text, Real* out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    // A finite value beyond the type's range would become infinity.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<Real>::max()) return false;
    *out = static_cast<Real>(value);
    return true;
}

// Numbers are parsed into a local of the exact type, because the type of the assigned variable
// selects the variant's alternative. On false the type has already been changed but the old value
// remains, so the caller must not use *value.
bool parseValue(ValueType type, const std::string& text, TypedValue* value) {
    value->type = type;
    switch (type) {
        case ValueType::kBool:
            if (text != "true" && text != "false" && text != "1" && text != "0") return false;
            value->value = text == "true" || text == "1";
            return true;
        // A byte is signed, -128 to 127, so "byte:200" is refused.
        case ValueType::kByte: {
            int8_t v = 0;
            if (!parseInteger(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kInt32: {
            int32_t v = 0;
            if (!parseInteger(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kUint32: {
            uint32_t v = 0;
            if (!parseInteger(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kInt64: {
            int64_t v = 0;
            if (!parseInteger(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kUint64: {
            uint64_t v = 0;
            if (!parseInteger(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kFloat: {
            float v = 0;
            if (!parseReal(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kDouble: {
            double v = 0;
            if (!parseReal(text, &v)) return false;
            value->value = v;
            return true;
        }
        case ValueType::kString:
            value->value = text;
            return true;
    }
    // Reached just for a number that is not one of the enumerators, since each of those returns
    // above.
    return false;
}

}  // namespace

std::string valueTypeNames() {
    std::string names;
    for (const TypeName& entry : kTypeNames) {
        names += (names.empty() ? "" : ", ") + std::string(entry.name);
    }
    return names;
}

const char* valueTypeName(ValueType type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    return "?";
}

// For "int32:-5" the colon is at index 5, so the type is "int32" and the text "-5". "string:" is
// valid and gives an empty string.
bool parseTypedValue(const std::string& word, TypedValue* value, std::string* error) {
    const size_t colon = word.find(':');
    if (colon == std::string::npos) {
        *error = "'" + word + "' is not TYPE:VALUE (types: " + valueTypeNames() + ")";
        return false;
    }
    ValueType type = ValueType::kInt32;
    // typeNamed has already written its message to *error; the whole word is put in front of it.
    if (!typeNamed(word.substr(0, colon), &type, error)) {
        *error = "'" + word + "': " + *error;
        return false;
    }
    if (!parseValue(type, word.substr(colon + 1), value)) {
        *error = "'" + word + "': '" + word.substr(colon + 1) + "' is not a valid " +
                 valueTypeName(type) +
                 (type == ValueType::kBool ? " (true, false, 1 or 0)" : " in its range");
        return false;
    }
    return true;
}

bool parseValueTypes(const std::string& list, std::vector<ValueType>* types, std::string* error) {
    types->clear();
    size_t start = 0;
    // The bound is <= so that an empty last item is still looked at. In "int32,string", of size
    // 12, start goes 0, 6, 13 and the loop ends; in "int32," it reaches 6, finds an empty name and
    // fails. An empty list fails the same way.
    while (start <= list.size()) {
        // When no comma is left, find returns npos, and min turns that into the end of the list.
        const size_t comma = std::min(list.find(',', start), list.size());
        ValueType type = ValueType::kInt32;
        if (!typeNamed(list.substr(start, comma - start), &type, error)) return false;
        types->push_back(type);
        start = comma + 1;
    }
    return true;
}

binder_status_t writeTypedValue(AParcel* parcel, const TypedValue& value) {
    // One overload per alternative of the variant gives std::visit an exact match, so an int8_t is
    // written as a byte and is not widened to an int32_t.
    struct Writer {
        AParcel* parcel;
        binder_status_t operator()(bool v) const { return AParcel_writeBool(parcel, v); }
        binder_status_t operator()(int8_t v) const { return AParcel_writeByte(parcel, v); }
        binder_status_t operator()(int32_t v) const { return AParcel_writeInt32(parcel, v); }
        binder_status_t operator()(uint32_t v) const { return AParcel_writeUint32(parcel, v); }
        binder_status_t operator()(int64_t v) const { return AParcel_writeInt64(parcel, v); }
        binder_status_t operator()(uint64_t v) const { return AParcel_writeUint64(parcel, v); }
        binder_status_t operator()(float v) const { return AParcel_writeFloat(parcel, v); }
        binder_status_t operator()(double v) const { return AParcel_writeDouble(parcel, v); }
        binder_status_t operator()(const std::string& v) const {
            return ::ndk::AParcel_writeData(parcel, v);
        }
    };
    return std::visit(Writer{parcel}, value.value);
}

// Each read moves the parcel's position, so values must be read in the order they were written,
// with the types the sender used. *value is assigned even when the read fails, so the returned
// status has to be checked before the value is used.
binder_status_t readTypedValue(const AParcel* parcel, ValueType type, TypedValue* value) {
    value->type = type;
    binder_status_t status = STATUS_OK;
    switch (type) {
        case ValueType::kBool: {
            bool v = false;
            status = AParcel_readBool(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kByte: {
            int8_t v = 0;
            status = AParcel_readByte(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kInt32: {
            int32_t v = 0;
            status = AParcel_readInt32(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kUint32: {
            uint32_t v = 0;
            status = AParcel_readUint32(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kInt64: {
            int64_t v = 0;
            status = AParcel_readInt64(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kUint64: {
            uint64_t v = 0;
            status = AParcel_readUint64(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kFloat: {
            float v = 0;
            status = AParcel_readFloat(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kDouble: {
            double v = 0;
            status = AParcel_readDouble(parcel, &v);
            value->value = v;
            break;
        }
        case ValueType::kString: {
            std::string v;
            status = ::ndk::AParcel_readData(parcel, &v);
            value->value = std::move(v);
            break;
        }
    }
    return status;
}

// Integers of all widths become JSON numbers, int8_t included, and bools stay booleans. For the
// two floating types a reader must be ready for either a number or a string under "value".
nlohmann::json typedValueJson(const TypedValue& value) {
    nlohmann::json out = {{"type", valueTypeName(value.type)}};
    std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Decided at compile time, because isfinite and isnan would not compile for the
                // string alternative.
                if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                    // JSON has no NaN or infinity: those go as text.
                    if (std::isfinite(v)) {
                        out["value"] = v;
                    } else {
                        // NaN is tested first, since it would fail v > 0 and be shown as "-inf".
                        out["value"] = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
                    }
                } else {
                    out["value"] = v;
                }
            },
            value.value);
    return out;
}

std::string typedValueText(const TypedValue& value) {
    if (const float* f = std::get_if<float>(&value.value); f != nullptr && std::isfinite(*f)) {
        // As a float reads back, not as the double that JSON would show.
        char text[32];
        // Nine significant digits are enough to restore any float: 0.1f prints as 0.100000001. The
        // longest result, with its sign and exponent, stays well below 32 characters.
        std::snprintf(text, sizeof text, "float %.9g", static_cast<double>(*f));
        return text;
    }
    const nlohmann::json json = typedValueJson(value);
    const nlohmann::json& shown = json["value"];
    // A JSON string under a type other than string is a NaN or infinity, printed bare as in
    // "double nan". A real string goes through jsonText, so the string "nan" remains
    // distinguishable.
    return std::string(valueTypeName(value.type)) + " " +
           (shown.is_string() && value.type != ValueType::kString ? shown.get<std::string>()
                                                                  : jsonText(shown));
}

}  // namespace hwsched::cli
