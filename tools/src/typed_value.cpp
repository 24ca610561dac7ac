#include "typed_value.h"

#include "json_text.h"

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <hwsched/binder_introspection.h>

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

constexpr TypeName kTypeNames[] = {
        {ValueType::kBool, "bool"},     {ValueType::kByte, "byte"},
        {ValueType::kInt32, "int32"},   {ValueType::kUint32, "uint32"},
        {ValueType::kInt64, "int64"},   {ValueType::kUint64, "uint64"},
        {ValueType::kFloat, "float"},   {ValueType::kDouble, "double"},
        {ValueType::kString, "string"}, {ValueType::kBinder, "binder"},
};

bool typeNamed(const std::string& name, TypeSpec* spec, std::string* error) {
    const bool array = name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0;
    const std::string element = array ? name.substr(0, name.size() - 2) : name;
    for (const TypeName& entry : kTypeNames) {
        if (element == entry.name) {
            *spec = TypeSpec(entry.type, array);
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

bool parseScalar(ValueType type, const std::string& text, TypedValue* value) {
    switch (type) {
        case ValueType::kBool:
            if (text != "true" && text != "false" && text != "1" && text != "0") return false;
            value->value = text == "true" || text == "1";
            return true;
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
        case ValueType::kBinder:
            return false;
    }
    return false;
}

// What a value of the type may be, for the message that refuses one.
std::string rangeOf(ValueType type) {
    auto range = [](auto low, auto high) {
        return " in its range (" + std::to_string(low) + " to " + std::to_string(high) + ")";
    };
    switch (type) {
        case ValueType::kBool:
            return " (true, false, 1 or 0)";
        case ValueType::kByte:
            return range(-128, 127);
        case ValueType::kInt32:
            return range(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        case ValueType::kUint32:
            return range(0u, std::numeric_limits<uint32_t>::max());
        case ValueType::kInt64:
            return range(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        case ValueType::kUint64:
            return range(0u, std::numeric_limits<uint64_t>::max());
        case ValueType::kBinder:
            return " (only (null): an object cannot be given on a command line)";
        default:
            return " in its range";
    }
}

bool nullable(const TypeSpec& spec) {
    return spec.array || spec.element == ValueType::kString || spec.element == ValueType::kBinder;
}

// "(null)" is null; "\(null)" is the text "(null)", and each further
// backslash stays.
bool isNullWord(const std::string& text) { return text == "(null)"; }
std::string unescapedText(const std::string& text) {
    const size_t slashes = text.find_first_not_of('\\');
    if (slashes != 0 && slashes != std::string::npos && text.compare(slashes, 6, "(null)") == 0 &&
        text.size() == slashes + 6) {
        return text.substr(1);
    }
    return text;
}

TypedValue emptyOf(const TypeSpec& spec) {
    TypedValue value;
    value.type = spec.element;
    value.array = spec.array;
    return value;
}

bool parseByteHex(const std::string& text, TypedValue* value) {
    if (text.size() % 2 != 0) return false;
    for (size_t at = 2; at < text.size(); at += 2) {
        unsigned byte = 0;
        const auto [ptr, ec] =
                std::from_chars(text.data() + at, text.data() + at + 2, byte, 16);
        if (ec != std::errc() || ptr != text.data() + at + 2) return false;
        TypedValue element = emptyOf(ValueType::kByte);
        element.value = static_cast<int8_t>(static_cast<uint8_t>(byte));
        value->elements.push_back(std::move(element));
    }
    return true;
}

bool parseArray(const TypeSpec& spec, const std::string& text, TypedValue* value,
                std::string* error) {
    const std::string name = typeSpecName(spec);
    if (spec.element == ValueType::kByte && text.rfind("0x", 0) == 0) {
        if (parseByteHex(text, value)) return true;
        *error = "'" + text + "' is not a valid byte[] (pairs of hex digits after 0x)";
        return false;
    }
    const nlohmann::json array = nlohmann::json::parse(text, nullptr, false);
    if (!array.is_array()) {
        *error = "'" + text + "' is not a valid " + name + " (a JSON array, such as " +
                 (spec.element == ValueType::kString ? "[\"a\", null]" : "[1, 2]") +
                 (spec.element == ValueType::kByte ? ", or 0x0102" : "") + ")";
        return false;
    }
    for (size_t i = 0; i < array.size(); ++i) {
        const nlohmann::json& item = array[i];
        TypedValue element = emptyOf(spec.element);
        const std::string where = "element " + std::to_string(i + 1) + " of " + name + " ";
        if (item.is_null()) {
            if (!nullable(spec.element)) {
                *error = where + "is null; only strings and binders may be";
                return false;
            }
            element.null = true;
        } else if (spec.element == ValueType::kString && !item.is_string()) {
            *error = where + jsonText(item) + " is not a JSON string";
            return false;
        } else {
            const std::string word = item.is_string() ? item.get<std::string>() : jsonText(item);
            if (!parseScalar(spec.element, word, &element)) {
                *error = where + "'" + word + "' is not a valid " + valueTypeName(spec.element) +
                         rangeOf(spec.element);
                return false;
            }
        }
        value->elements.push_back(std::move(element));
    }
    return true;
}


}  // namespace

std::string valueTypeNames() {
    std::string names;
    for (const TypeName& entry : kTypeNames) {
        names += (names.empty() ? "" : ", ") + std::string(entry.name);
    }
    return names + ", and T[] for an array of T";
}

std::string typeSpecName(const TypeSpec& spec) {
    return std::string(valueTypeName(spec.element)) + (spec.array ? "[]" : "");
}

const char* valueTypeName(ValueType type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    return "?";
}

bool parseValueOf(const TypeSpec& spec, const std::string& text, TypedValue* value,
                  std::string* error) {
    *value = emptyOf(spec);
    if (isNullWord(text) && nullable(spec)) {
        value->null = true;
        return true;
    }
    if (spec.array) return parseArray(spec, text, value, error);
    const std::string word = spec.element == ValueType::kString ? unescapedText(text) : text;
    if (!parseScalar(spec.element, word, value)) {
        *error = "'" + text + "' is not a valid " + valueTypeName(spec.element) +
                 rangeOf(spec.element);
        return false;
    }
    return true;
}

bool parseTypedValue(const std::string& word, TypedValue* value, std::string* error) {
    const size_t colon = word.find(':');
    if (colon == std::string::npos) {
        *error = "'" + word + "' is not TYPE:VALUE (types: " + valueTypeNames() + ")";
        return false;
    }
    TypeSpec spec;
    if (!typeNamed(word.substr(0, colon), &spec, error) ||
        !parseValueOf(spec, word.substr(colon + 1), value, error)) {
        *error = "'" + word + "': " + *error;
        return false;
    }
    return true;
}

bool parseValueTypes(const std::string& list, std::vector<TypeSpec>* types, std::string* error) {
    types->clear();
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        TypeSpec spec;
        if (!typeNamed(list.substr(start, comma - start), &spec, error)) return false;
        types->push_back(spec);
        start = comma + 1;
    }
    return true;
}

namespace {

binder_status_t writeScalar(AParcel* parcel, const TypedValue& value) {
    if (value.type == ValueType::kString && value.null) {
        return AParcel_writeString(parcel, nullptr, -1);
    }
    if (value.type == ValueType::kBinder) {
        // Only a null binder can be given on a command line.
        return AParcel_writeStrongBinder(parcel, nullptr);
    }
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

template <typename T>
binder_status_t readInto(const AParcel* parcel, binder_status_t (*read)(const AParcel*, T*),
                         TypedValue* value) {
    T v{};
    const binder_status_t status = read(parcel, &v);
    value->value = v;
    return status;
}

binder_status_t readScalar(const AParcel* parcel, ValueType type, TypedValue* value) {
    *value = emptyOf(type);
    switch (type) {
        case ValueType::kBool:
            return readInto(parcel, AParcel_readBool, value);
        case ValueType::kByte:
            return readInto(parcel, AParcel_readByte, value);
        case ValueType::kInt32:
            return readInto(parcel, AParcel_readInt32, value);
        case ValueType::kUint32:
            return readInto(parcel, AParcel_readUint32, value);
        case ValueType::kInt64:
            return readInto(parcel, AParcel_readInt64, value);
        case ValueType::kUint64:
            return readInto(parcel, AParcel_readUint64, value);
        case ValueType::kFloat:
            return readInto(parcel, AParcel_readFloat, value);
        case ValueType::kDouble:
            return readInto(parcel, AParcel_readDouble, value);
        case ValueType::kString: {
            struct Text {
                std::string text;
                bool null = false;
            } read;
            const binder_status_t status = AParcel_readString(
                    parcel, &read, [](void* data, int32_t length, char** buffer) {
                        auto* into = static_cast<Text*>(data);
                        into->null = length < 0;
                        if (length < 0) return true;
                        into->text.resize(static_cast<size_t>(length));
                        *buffer = into->text.data();
                        return true;
                    });
            if (status != STATUS_OK) return status;
            if (!read.null) read.text.pop_back();  // the NUL the parcel wrote
            value->null = read.null;
            value->value = std::move(read.text);
            return STATUS_OK;
        }
        case ValueType::kBinder: {
            AIBinder* binder = nullptr;
            const binder_status_t status = AParcel_readStrongBinder(parcel, &binder);
            if (status != STATUS_OK) return status;
            ndk::SpAIBinder held(binder);
            value->null = binder == nullptr;
            const char* descriptor = AHwschedBinder_getInterfaceDescriptor(binder);
            value->value = std::string(descriptor != nullptr ? descriptor : "");
            return STATUS_OK;
        }
    }
    return STATUS_BAD_VALUE;
}

binder_status_t readArray(const AParcel* parcel, ValueType type, TypedValue* value) {
    *value = emptyOf(TypeSpec(type, true));
    if (type == ValueType::kByte) {
        struct Bytes {
            std::vector<int8_t> bytes;
            bool null = false;
        } read;
        const binder_status_t status = AParcel_readByteArray(
                parcel, &read, [](void* data, int32_t length, int8_t** buffer) {
                    auto* into = static_cast<Bytes*>(data);
                    into->null = length < 0;
                    if (length <= 0) return true;
                    into->bytes.resize(static_cast<size_t>(length));
                    *buffer = into->bytes.data();
                    return true;
                });
        if (status != STATUS_OK) return status;
        value->null = read.null;
        for (const int8_t byte : read.bytes) {
            TypedValue element = emptyOf(ValueType::kByte);
            element.value = byte;
            value->elements.push_back(std::move(element));
        }
        return STATUS_OK;
    }
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t count = 0;
    binder_status_t status = AParcel_readInt32(parcel, &count);
    if (status != STATUS_OK) return status;
    // Every element takes four bytes at least: a count beyond what remains
    // lies, and is refused before anything is allocated for it.
    const int32_t remaining = AParcel_getDataSize(parcel) - AParcel_getDataPosition(parcel);
    if (count < -1 || count > remaining / 4) {
        (void)AParcel_setDataPosition(parcel, start);
        return STATUS_BAD_VALUE;
    }
    value->null = count == -1;
    for (int32_t i = 0; i < count && status == STATUS_OK; ++i) {
        TypedValue element;
        status = readScalar(parcel, type, &element);
        value->elements.push_back(std::move(element));
    }
    // As for any read: a failed one leaves the position where it was.
    if (status != STATUS_OK) (void)AParcel_setDataPosition(parcel, start);
    return status;
}

nlohmann::json scalarJson(const TypedValue& value) {
    if (value.null) return nullptr;
    nlohmann::json out;
    std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                    // JSON has no NaN or infinity: those go as text.
                    if (std::isfinite(v)) {
                        out = v;
                    } else {
                        out = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
                    }
                } else {
                    out = v;
                }
            },
            value.value);
    return out;
}

nlohmann::json valueJson(const TypedValue& value) {
    if (!value.array || value.null) return scalarJson(value);
    nlohmann::json out = nlohmann::json::array();
    for (const TypedValue& element : value.elements) out.push_back(scalarJson(element));
    return out;
}

}  // namespace

binder_status_t writeTypedValue(AParcel* parcel, const TypedValue& value) {
    if (!value.array) return writeScalar(parcel, value);
    if (value.type == ValueType::kByte) {
        if (value.null) return AParcel_writeByteArray(parcel, nullptr, -1);
        std::vector<int8_t> bytes;
        for (const TypedValue& element : value.elements) {
            bytes.push_back(std::get<int8_t>(element.value));
        }
        return AParcel_writeByteArray(parcel, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    if (value.null) return AParcel_writeInt32(parcel, -1);
    binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(value.elements.size()));
    for (size_t i = 0; i < value.elements.size() && status == STATUS_OK; ++i) {
        status = writeScalar(parcel, value.elements[i]);
    }
    return status;
}

binder_status_t readTypedValue(const AParcel* parcel, const TypeSpec& spec, TypedValue* value) {
    return spec.array ? readArray(parcel, spec.element, value)
                      : readScalar(parcel, spec.element, value);
}

nlohmann::json typedValueJson(const TypedValue& value) {
    return {{"type", typeSpecName(value.spec())}, {"value", valueJson(value)}};
}

std::string typedValuePlain(const TypedValue& value) {
    if (value.null) return "(null)";
    if (value.array && value.type == ValueType::kByte) {
        std::string hex = "0x";
        for (const TypedValue& element : value.elements) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x",
                          static_cast<uint8_t>(std::get<int8_t>(element.value)));
            hex += pair;
        }
        return hex;
    }
    if (value.array) return jsonText(valueJson(value));
    if (value.type == ValueType::kBinder) {
        const std::string& descriptor = std::get<std::string>(value.value);
        return descriptor.empty() ? "(object)" : descriptor;
    }
    if (const float* f = std::get_if<float>(&value.value); f != nullptr && std::isfinite(*f)) {
        // As a float reads back, not as the double that JSON would show.
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(*f));
        return text;
    }
    if (const std::string* text = std::get_if<std::string>(&value.value); text != nullptr) {
        return *text;
    }
    const nlohmann::json shown = scalarJson(value);
    return shown.is_string() ? shown.get<std::string>() : jsonText(shown);
}

std::string typedValueText(const TypedValue& value) {
    const std::string type = typeSpecName(value.spec());
    // Strings quoted as JSON, so that any byte shows.
    if (!value.null && !value.array && value.type == ValueType::kString) {
        return type + " " + jsonText(std::get<std::string>(value.value));
    }
    return type + " " + typedValuePlain(value);
}

}  // namespace hwsched::cli
