/*
 * Checks the command-line form of typed values, words such as int32:-5, as they are parsed,
 * carried through a binder parcel and shown as text or JSON. Parsing reports failure by returning
 * false and filling an error string, and the refusal cases match only a fragment of that message.
 * The type is passed in again when a value is read back, so reads must follow the order of the
 * writes.
 */
#include "typed_value.h"

#include <android/binder_auto_utils.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hwsched::cli {
namespace {

TEST(TypedValue, EachTypeRoundTripsThroughAParcelInOrder) {
    // The integer words sit at a limit of their type, and 1.5 and -0.25 are exact in binary, so
    // plain equality holds after the trip. Only the first colon separates type from value:
    // "string:with: colons" keeps its second one, and "string:" is a valid empty string.
    const std::vector<std::string> words = {
            "bool:true",       "byte:-128",  "int32:-2147483648",       "uint32:4294967295",
            "int64:-9223372036854775808",    "uint64:18446744073709551615",
            "float:1.5",       "double:-0.25", "string:with: colons",   "string:",
            "bool:0",
    };
    ndk::ScopedAParcel parcel(AParcel_create());
    std::vector<TypedValue> sent;
    for (const std::string& word : words) {
        TypedValue value;
        std::string error;
        ASSERT_TRUE(parseTypedValue(word, &value, &error)) << word << ": " << error;
        ASSERT_EQ(writeTypedValue(parcel.get(), value), STATUS_OK) << word;
        sent.push_back(value);
    }
    // Writing leaves the position at the end of the data; without this rewind the first read would
    // find nothing left.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    for (size_t i = 0; i < sent.size(); ++i) {
        TypedValue read;
        ASSERT_EQ(readTypedValue(parcel.get(), sent[i].type, &read), STATUS_OK) << words[i];
        EXPECT_EQ(read.value, sent[i].value) << words[i];
        EXPECT_EQ(typedValueText(read), typedValueText(sent[i]));
    }
    TypedValue past_end;
    // Every value has been consumed by now, so one more read must report the end rather than yield
    // a value.
    EXPECT_EQ(readTypedValue(parcel.get(), ValueType::kInt32, &past_end), STATUS_NOT_ENOUGH_DATA);
}

TEST(TypedValue, TextAndJsonShowTheTypeAndAnyByteOfAString) {
    struct Case {
        std::string word;
        std::string text;
        nlohmann::json json;
    };
    // 0.1f takes nine significant digits to identify, hence 0.100000001, and its JSON number is
    // the float widened to double, not the double 0.1. JSON has no infinity, so that value becomes
    // a string.
    const Case cases[] = {
            {"int32:-5", "int32 -5", {{"type", "int32"}, {"value", -5}}},
            {"bool:1", "bool true", {{"type", "bool"}, {"value", true}}},
            {"float:0.1", "float 0.100000001", {{"type", "float"}, {"value", 0.1f}}},
            {"double:inf", "double inf", {{"type", "double"}, {"value", "inf"}}},
            {"string:a\"b\nc", "string \"a\\\"b\\nc\"", {{"type", "string"}, {"value", "a\"b\nc"}}},
    };
    for (const Case& c : cases) {
        TypedValue value;
        std::string error;
        ASSERT_TRUE(parseTypedValue(c.word, &value, &error)) << c.word << ": " << error;
        EXPECT_EQ(typedValueText(value), c.text);
        EXPECT_EQ(typedValueJson(value), c.json);
    }
}

TEST(TypedValue, WordsThatAreNoValueOfTheirTypeAreRefusedNamingWhy) {
    struct Case {
        std::string word;
        std::string error;  // what the message must say
    };
    // Several numbers lie just outside their range: 2147483648 is one above the int32 maximum, 128
    // one above the byte maximum. 1e39 exceeds the largest float, about 3.4e38. The "-1" and " 1"
    // cases matter because the C strto functions would wrap the first and skip the space in the
    // second.
    const Case cases[] = {
            {"5", "'5' is not TYPE:VALUE"},
            {"int33:5", "unknown type 'int33' (types: bool, byte, int32"},
            {":5", "unknown type ''"},
            {"int32:2147483648", "is not a valid int32 in its range"},
            {"int32:", "'' is not a valid int32"},
            {"int32:0x10", "is not a valid int32"},
            {"byte:128", "is not a valid byte"},
            {"uint32:-1", "is not a valid uint32"},
            {"uint64:18446744073709551616", "is not a valid uint64"},
            {"float:1e39", "is not a valid float"},
            {"double:1.5x", "is not a valid double"},
            {"double: 1", "is not a valid double"},
            {"bool:yes", "(true, false, 1 or 0)"},
    };
    for (const Case& c : cases) {
        TypedValue value;
        std::string error;
        EXPECT_FALSE(parseTypedValue(c.word, &value, &error)) << c.word;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.word << ": " << error;
    }
}

TEST(TypedValue, ReplyTypesAreACommaListOfKnownTypes) {
    std::vector<ValueType> types;
    std::string error;
    ASSERT_TRUE(parseValueTypes("int32,string,bool", &types, &error)) << error;
    EXPECT_EQ(types, (std::vector<ValueType>{ValueType::kInt32, ValueType::kString,
                                             ValueType::kBool}));
    // A doubled comma, a trailing comma and an empty list each leave an empty name, which is
    // refused as an unknown type instead of being skipped.
    for (const char* bad : {"int32,,string", "int32,", "text", ""}) {
        EXPECT_FALSE(parseValueTypes(bad, &types, &error)) << bad;
        EXPECT_NE(error.find("unknown type"), std::string::npos) << bad << ": " << error;
    }
}

}  // namespace
}  // namespace hwsched::cli
