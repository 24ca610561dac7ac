#include "wire_string.h"

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using aidl::vendor::zelto::hardware::hwsched::internal::writeWireString;

TEST(WireString, TextLongerThanItsCountIsRefusedNotCutShort) {
    // The view claims more bytes than a signed 32-bit count holds; the write
    // is refused before a byte is read, and the parcel stays as it was.
    const char text[] = "abc";
    const size_t tooLong = static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(writeWireString(parcel.get(), std::string_view(text, tooLong)), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

TEST(WireString, TextCrossesByteForByte) {
    // Empty stays empty (never null), and a NUL inside is just a byte.
    for (const std::string& text : {std::string(), std::string("a\0b", 3), std::string(300, 'x')}) {
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(writeWireString(parcel.get(), text), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        std::string read = "previous";
        ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, text);
    }
}

}  // namespace
