/*
 * Strings as the library writes them: the text's bytes and its length as a
 * signed 32-bit count, no terminator.
 */
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {
namespace internal {

/* The wire counts a text's bytes in a signed 32-bit value. A longer text would
 * wrap into a wrong length (a negative one even reads as a null string), so
 * it is refused instead of being sent cut short. */
constexpr bool fitsWireLength(size_t size) {
    return size <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

[[nodiscard]] inline binder_status_t writeWireString(AParcel* parcel, std::string_view text) {
    if (!fitsWireLength(text.size())) return STATUS_BAD_VALUE;
    return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace internal
}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
