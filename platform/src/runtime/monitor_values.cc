#include "runtime/monitor_values.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/json_text.h"

namespace hwsched::runtime {
namespace {

constexpr size_t padded(size_t size) {
    return (size + 3) & ~size_t{3};
}

// Reads records from bytes that may end early.
class Cursor {
  public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - at_; }

    template <typename T>
    bool read(T* value) {
        if (remaining() < sizeof(T)) return false;
        std::memcpy(value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }

    // The bytes of a blob of `size` bytes, as many of them as are here;
    // moves past its padding when all of them are.
    std::string_view blob(size_t size) {
        const size_t here = size < remaining() ? size : remaining();
        std::string_view bytes(reinterpret_cast<const char*>(data_ + at_), here);
        at_ += padded(size) <= remaining() ? padded(size) : remaining();
        return bytes;
    }

    size_t position() const { return at_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void appendDouble(std::string* out, double value) {
    if (!std::isfinite(value)) {
        appendJsonString(out, std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        return;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.17g", value);
    out->append(text);
}

// One value that is not an array. kCut and kMalformed leave nothing
// appended, but for a string cut short, which is shown as far as it goes.
ValuesEnd appendScalar(std::string* out, int32_t type, Cursor* in) {
    auto fixed = [&](auto value, auto show) {
        if (!in->read(&value)) return ValuesEnd::kCut;
        show(value);
        return ValuesEnd::kWhole;
    };
    switch (type) {
        case AHWSCHED_TYPE_BOOL:
            return fixed(int32_t{}, [&](int32_t v) { out->append(v != 0 ? "true" : "false"); });
        case AHWSCHED_TYPE_BYTE:
        case AHWSCHED_TYPE_INT32:
            return fixed(int32_t{}, [&](int32_t v) { appendJsonNumber(out, int64_t{v}); });
        case AHWSCHED_TYPE_UINT32:
            return fixed(uint32_t{}, [&](uint32_t v) { appendJsonNumber(out, uint64_t{v}); });
        case AHWSCHED_TYPE_INT64:
            return fixed(int64_t{}, [&](int64_t v) { appendJsonNumber(out, v); });
        case AHWSCHED_TYPE_UINT64:
            return fixed(uint64_t{}, [&](uint64_t v) { appendJsonNumber(out, v); });
        case AHWSCHED_TYPE_FLOAT:
            return fixed(float{}, [&](float v) { appendDouble(out, v); });
        case AHWSCHED_TYPE_DOUBLE:
            return fixed(double{}, [&](double v) { appendDouble(out, v); });
        case AHWSCHED_TYPE_STRING: {
            int32_t size = 0;
            if (!in->read(&size)) return ValuesEnd::kCut;
            if (size < -1) return ValuesEnd::kMalformed;
            if (size == -1) {
                out->append("null");
                return ValuesEnd::kWhole;
            }
            const std::string_view text = in->blob(static_cast<size_t>(size));
            appendJsonString(out, text);
            return text.size() == static_cast<size_t>(size) ? ValuesEnd::kWhole : ValuesEnd::kCut;
        }
        case AHWSCHED_TYPE_BINDER: {
            int32_t tag = 0;
            int32_t index = 0;
            if (!in->read(&tag) || !in->read(&index)) return ValuesEnd::kCut;
            if (tag == 0) {
                out->append("null");
            } else {
                out->append("{\"binder\":");
                appendJsonNumber(out, int64_t{index});
                out->push_back('}');
            }
            return ValuesEnd::kWhole;
        }
        default:
            return ValuesEnd::kMalformed;
    }
}

// An array: a byte array as hex ({"bytes": "..."}), any other as a JSON
// array of its elements, as far as the bytes go.
ValuesEnd appendArray(std::string* out, int32_t element, Cursor* in) {
    int32_t count = 0;
    if (!in->read(&count)) return ValuesEnd::kCut;
    if (count < -1) return ValuesEnd::kMalformed;
    if (count == -1) {
        out->append("null");
        return ValuesEnd::kWhole;
    }
    if (element == AHWSCHED_TYPE_BYTE) {
        const std::string_view bytes = in->blob(static_cast<size_t>(count));
        out->append("{\"bytes\":");
        appendJsonHex(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        out->push_back('}');
        return bytes.size() == static_cast<size_t>(count) ? ValuesEnd::kWhole : ValuesEnd::kCut;
    }
    out->push_back('[');
    ValuesEnd end = ValuesEnd::kWhole;
    // Each element takes at least four bytes: a count beyond what the bytes
    // can hold stops where they end, with no loop over a peer's number.
    for (int32_t i = 0; i < count; ++i) {
        if (in->remaining() == 0) {
            end = ValuesEnd::kCut;
            break;
        }
        std::string value;
        end = appendScalar(&value, element, in);
        if (!value.empty()) {
            if (i != 0) out->push_back(',');
            out->append(value);
        }
        if (end != ValuesEnd::kWhole) break;
    }
    out->push_back(']');
    return end;
}

}  // namespace

bool readStatusHeader(const uint8_t* data, size_t size, bool partial, StatusHeaderParts* out) {
    Cursor in(data, size);
    StatusHeaderParts parts;
    if (!in.read(&parts.exception)) return false;
    if (parts.exception != 0) {
        int32_t length = 0;
        if (!in.read(&length) || length < -1) return false;
        if (length > 0) parts.message = in.blob(static_cast<size_t>(length));
        if (parts.message.size() != static_cast<size_t>(length > 0 ? length : 0)) {
            if (!partial) return false;
        } else if (!in.read(&parts.error_code) && !partial) {
            return false;
        }
    }
    parts.size = in.position();
    *out = parts;
    return true;
}

ValuesEnd appendValues(std::string* out, const std::vector<core::DescribedValue>& values,
                       const uint8_t* data, size_t size, bool whole) {
    Cursor in(data, size);
    out->push_back('[');
    ValuesEnd end = ValuesEnd::kWhole;
    for (size_t i = 0; i < values.size() && end == ValuesEnd::kWhole; ++i) {
        std::string value;
        const int32_t type = values[i].type;
        end = (type & AHWSCHED_TYPE_ARRAY) != 0
                      ? appendArray(&value, type & ~AHWSCHED_TYPE_ARRAY, &in)
                      : appendScalar(&value, type, &in);
        if (!value.empty()) {
            if (i != 0) out->push_back(',');
            out->append(value);
        }
    }
    out->push_back(']');
    // Bytes that end early in the whole parcel are a record that lies.
    if (end == ValuesEnd::kCut && whole) end = ValuesEnd::kMalformed;
    return end;
}

}  // namespace hwsched::runtime
