/*
 * FuzzBytes: takes a fuzz input apart, front to back. Every take succeeds:
 * past the end it yields zeros (and an empty rest), so an input of any length
 * drives a whole run and the fuzzer needs no valid framing to get started.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hwsched::fuzz {

class FuzzBytes {
  public:
    FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t u8() {
        uint8_t value = 0;
        take(&value, sizeof value);
        return value;
    }
    uint16_t u16() {
        uint16_t value = 0;
        take(&value, sizeof value);
        return value;
    }
    uint32_t u32() {
        uint32_t value = 0;
        take(&value, sizeof value);
        return value;
    }

    // Up to n bytes (fewer at the end).
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, remaining());
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

  private:
    void take(void* out, size_t n) {
        const size_t available = std::min(n, remaining());
        if (available > 0) std::memcpy(out, data_ + pos_, available);
        pos_ += available;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace hwsched::fuzz
