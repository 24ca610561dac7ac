// The monitor's decoding of a transaction's values: parcels written with
// the parcel calls read back by the types a description gives, whole, cut
// where an event's copy ends, and bytes that lie about their sizes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <android/binder_parcel.h>

#include <functional>
#include <string>
#include <vector>

#include "parcel/parcel.h"
#include "runtime/monitor_values.h"

namespace hwsched::runtime {
namespace {

using json = nlohmann::json;

// What one decoding gives: the values parsed from the JSON text, and how the reading ended. A test
// needs both, since the same values can go with a cut or a malformed end.
struct Decoded {
    json values;
    ValuesEnd end;
};

// Pairs each type with an empty string to form the description, then parses the text that
// appendValues wrote. The text must be complete JSON whatever the end is: json::parse throws on an
// array left open, so cut and malformed input test that too.
Decoded decode(const std::vector<int32_t>& types, const uint8_t* data, size_t size, bool whole) {
    std::vector<core::DescribedValue> values;
    for (int32_t type : types) values.push_back({type, ""});
    std::string text;
    const ValuesEnd end = appendValues(&text, values, data, size, whole);
    return {json::parse(text), end};
}

// Copies the bytes out before the local parcel is destroyed. The callback returns nothing because
// ASSERT_EQ needs a void function; a failed one leaves only the callback, and the bytes written so
// far are still returned.
std::vector<uint8_t> written(const std::function<void(AParcel*)>& write) {
    AParcel parcel;
    write(&parcel);
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// An array of int32 as the description lays it out: its count (-1 for a
// null one), then each element.
void writeInt32s(AParcel* parcel, const int32_t* values, int32_t count) {
    // With a count of -1 the loop below does not run, so values may be null.
    ASSERT_EQ(AParcel_writeInt32(parcel, count), STATUS_OK);
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(AParcel_writeInt32(parcel, values[i]), STATUS_OK);
}

TEST(MonitorValues, EachTypeReadsBackAsTheParcelCallsWroteIt) {
    // The -1 is the byte ff, which gives "0102ff" in the expected text.
    const int8_t bytes[] = {1, 2, -1};
    const int32_t numbers[] = {7, -8};
    const std::vector<uint8_t> data = written([&](AParcel* p) {
        ASSERT_EQ(AParcel_writeBool(p, true), STATUS_OK);
        ASSERT_EQ(AParcel_writeByte(p, -5), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(p, -7), STATUS_OK);
        // Above the int32 maximum: read as signed it would come out as -294967296.
        ASSERT_EQ(AParcel_writeUint32(p, 4000000000u), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt64(p, -(int64_t{1} << 40)), STATUS_OK);
        // All bits set, so a signed reading would give -1 instead of 18446744073709551615.
        ASSERT_EQ(AParcel_writeUint64(p, ~uint64_t{0}), STATUS_OK);
        ASSERT_EQ(AParcel_writeDouble(p, 0.5), STATUS_OK);
        // The quote inside must be escaped in the text, or json::parse would fail.
        ASSERT_EQ(AParcel_writeString(p, "h\"i", 3), STATUS_OK);
        // A length of -1 marks a null string, which reads back as null and not as "".
        ASSERT_EQ(AParcel_writeString(p, nullptr, -1), STATUS_OK);
        ASSERT_EQ(AParcel_writeByteArray(p, bytes, 3), STATUS_OK);
        writeInt32s(p, numbers, 2);
        writeInt32s(p, nullptr, -1);
        ASSERT_EQ(AParcel_writeStrongBinder(p, nullptr), STATUS_OK);
    });
    // The types must follow the order of the writes above, one for one.
    const Decoded decoded = decode(
            {AHWSCHED_TYPE_BOOL, AHWSCHED_TYPE_BYTE, AHWSCHED_TYPE_INT32, AHWSCHED_TYPE_UINT32,
             AHWSCHED_TYPE_INT64, AHWSCHED_TYPE_UINT64, AHWSCHED_TYPE_DOUBLE, AHWSCHED_TYPE_STRING,
             AHWSCHED_TYPE_STRING, AHWSCHED_TYPE_BYTE | AHWSCHED_TYPE_ARRAY,
             AHWSCHED_TYPE_INT32 | AHWSCHED_TYPE_ARRAY, AHWSCHED_TYPE_INT32 | AHWSCHED_TYPE_ARRAY,
             AHWSCHED_TYPE_BINDER},
            data.data(), data.size(), true);
    EXPECT_EQ(decoded.end, ValuesEnd::kWhole);
    EXPECT_EQ(decoded.values,
              json::parse(R"([true, -5, -7, 4000000000, -1099511627776, 18446744073709551615,
                              0.5, "h\"i", null, {"bytes": "0102ff"}, [7, -8], null, null])"));
}

TEST(MonitorValues, ValuesPastTheCopyAreCutAndSizesThatLieAreMalformed) {
    const std::string text(40, 'x');
    const int32_t numbers[] = {1, 2, 3};
    const std::vector<uint8_t> data = written([&](AParcel* p) {
        ASSERT_EQ(AParcel_writeInt32(p, 9), STATUS_OK);
        ASSERT_EQ(AParcel_writeString(p, text.data(), static_cast<int32_t>(text.size())),
                  STATUS_OK);
        writeInt32s(p, numbers, 3);
    });
    const std::vector<int32_t> types = {AHWSCHED_TYPE_INT32, AHWSCHED_TYPE_STRING,
                                        AHWSCHED_TYPE_INT32 | AHWSCHED_TYPE_ARRAY};
    // Sizes written in place of true ones: the first as a string's length, the second as an
    // array's count.
    const int32_t lies[] = {-2, 0x7fffffff};
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        // Decides what running out of bytes means: kCut for a partial copy, kMalformed when the
        // bytes are said to be the whole parcel.
        bool whole;
        json values;
        ValuesEnd end;
    } cases[] = {
            {"the string cut",
             {data.begin(), data.begin() + 4 + 4 + 10},
             false,
             json::array({9, "xxxxxxxxxx"}),
             ValuesEnd::kCut},
            {"the array cut",
             {data.begin(), data.end() - 4},
             false,
             json::parse(R"([9, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", [1, 2]])"),
             ValuesEnd::kCut},
            {"the same bytes as a whole parcel",
             {data.begin(), data.end() - 4},
             true,
             json::parse(R"([9, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", [1, 2]])"),
             ValuesEnd::kMalformed},
            {"a size below -1", written([&](AParcel* p) {
                 // The 9 before the bad length is kept, and nothing is added for the string.
                 ASSERT_EQ(AParcel_writeInt32(p, 9), STATUS_OK);
                 ASSERT_EQ(AParcel_writeInt32(p, lies[0]), STATUS_OK);
             }),
             true, json::array({9}), ValuesEnd::kMalformed},
            {"a count far beyond the bytes", written([&](AParcel* p) {
                 ASSERT_EQ(AParcel_writeInt32(p, 9), STATUS_OK);
                 ASSERT_EQ(AParcel_writeString(p, "", 0), STATUS_OK);
                 // One element follows this count, so the array closes as [5].
                 ASSERT_EQ(AParcel_writeInt32(p, lies[1]), STATUS_OK);
                 ASSERT_EQ(AParcel_writeInt32(p, 5), STATUS_OK);
             }),
             true, json::parse(R"([9, "", [5]])"), ValuesEnd::kMalformed},
    };
    for (const auto& c : cases) {
        const Decoded decoded = decode(types, c.bytes.data(), c.bytes.size(), c.whole);
        EXPECT_EQ(decoded.values, c.values) << c.what;
        EXPECT_EQ(decoded.end, c.end) << c.what;
    }
}

TEST(MonitorValues, AStatusHeaderGivesItsExceptionMessageAndCode) {
    const std::vector<uint8_t> data = written([](AParcel* p) {
        AStatus* status = AStatus_fromServiceSpecificErrorWithMessage(7, "queue full");
        ASSERT_EQ(AParcel_writeStatusHeader(p, status), STATUS_OK);
        AStatus_delete(status);
    });
    StatusHeaderParts parts;
    ASSERT_TRUE(readStatusHeader(data.data(), data.size(), false, &parts));
    EXPECT_EQ(parts.exception, EX_SERVICE_SPECIFIC);
    EXPECT_EQ(parts.error_code, 7);
    EXPECT_EQ(parts.message, "queue full");
    // No value follows the header, so its size is the whole parcel.
    EXPECT_EQ(parts.size, data.size());
    // Cut inside the message: what there is of it, only from a partial copy.
    EXPECT_FALSE(readStatusHeader(data.data(), 12, false, &parts));
    // Twelve bytes are the exception (4), the message's length (4) and four of its ten characters.
    ASSERT_TRUE(readStatusHeader(data.data(), 12, true, &parts));
    EXPECT_EQ(parts.message, "queu");
    // Two bytes do not even hold the exception, so a partial copy is refused too.
    EXPECT_FALSE(readStatusHeader(data.data(), 2, true, &parts));
}

}  // namespace
}  // namespace hwsched::runtime
