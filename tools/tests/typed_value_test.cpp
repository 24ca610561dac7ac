#include "typed_value.h"

#include <android/binder_auto_utils.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hwsched::cli {
namespace {

// Each word parsed and written into the parcel, in order; what was sent.
std::vector<TypedValue> writeWords(AParcel* parcel, const std::vector<std::string>& words) {
    std::vector<TypedValue> sent;
    for (const std::string& word : words) {
        TypedValue value;
        std::string error;
        EXPECT_TRUE(parseTypedValue(word, &value, &error)) << word << ": " << error;
        EXPECT_EQ(writeTypedValue(parcel, value), STATUS_OK) << word;
        sent.push_back(value);
    }
    EXPECT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
    return sent;
}

TEST(TypedValue, EachTypeRoundTripsThroughAParcelInOrder) {
    const std::vector<std::string> words = {
            "bool:true",       "byte:-128",  "int32:-2147483648",       "uint32:4294967295",
            "int64:-9223372036854775808",    "uint64:18446744073709551615",
            "float:1.5",       "double:-0.25", "string:with: colons",   "string:",
            "bool:0",
    };
    ndk::ScopedAParcel parcel(AParcel_create());
    const std::vector<TypedValue> sent = writeWords(parcel.get(), words);
    for (size_t i = 0; i < sent.size(); ++i) {
        TypedValue read;
        ASSERT_EQ(readTypedValue(parcel.get(), sent[i].type, &read), STATUS_OK) << words[i];
        EXPECT_EQ(read.value, sent[i].value) << words[i];
        EXPECT_EQ(typedValueText(read), typedValueText(sent[i]));
    }
    TypedValue past_end;
    EXPECT_EQ(readTypedValue(parcel.get(), ValueType::kInt32, &past_end), STATUS_NOT_ENOUGH_DATA);
}

TEST(TypedValue, ArraysNullsAndBinderRoundTripThroughAParcelAsLaidOut) {
    const std::vector<std::string> words = {
            "int32[]:[1, -2, 2147483647]", "byte[]:0x00ff7f", "byte[]:[-128, 0, 127]",
            "string[]:[\"a\", null, \"\"]", "bool[]:[true, false]", "double[]:[0.5, \"inf\"]",
            "uint64[]:[]",  "string:(null)", "int64[]:(null)", "byte[]:(null)",
            "string:\\(null)", "binder:(null)",
    };
    ndk::ScopedAParcel parcel(AParcel_create());
    const std::vector<TypedValue> sent = writeWords(parcel.get(), words);
    for (size_t i = 0; i < sent.size(); ++i) {
        TypedValue read;
        ASSERT_EQ(readTypedValue(parcel.get(), sent[i].spec(), &read), STATUS_OK) << words[i];
        EXPECT_EQ(typedValueJson(read), typedValueJson(sent[i])) << words[i];
    }

    // The layout others read: an int32 array is its count, then each
    // element; a null one is the count -1.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    int32_t count = 0, first = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &count), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &first), STATUS_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(first, 1);

    // A count that promises more elements than the parcel holds.
    ndk::ScopedAParcel lying(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(lying.get(), 1000), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(lying.get(), 7), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(lying.get(), 0), STATUS_OK);
    TypedValue read;
    EXPECT_EQ(readTypedValue(lying.get(), {ValueType::kInt32, true}, &read), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataPosition(lying.get()), 0);
}

TEST(TypedValue, ValuesOfAKnownTypeShowAsACallPrintsThem) {
    struct Case {
        TypeSpec type;
        std::string word;
        std::string plain;  // as a call by name prints it
        std::string text;   // as a call by code prints it
    };
    const Case cases[] = {
            {ValueType::kString, "boot done", "boot done", "string \"boot done\""},
            {ValueType::kString, "(null)", "(null)", "string (null)"},
            {ValueType::kString, "\\\\(null)", "\\(null)", "string \"\\\\(null)\""},
            {{ValueType::kByte, true}, "[1, -1]", "0x01ff", "byte[] 0x01ff"},
            {{ValueType::kString, true}, "[\"a\",null]", "[\"a\",null]", "string[] [\"a\",null]"},
            {{ValueType::kFloat, true}, "[0.5]", "[0.5]", "float[] [0.5]"},
            {ValueType::kInt32, "7", "7", "int32 7"},
    };
    for (const Case& c : cases) {
        TypedValue value;
        std::string error;
        ASSERT_TRUE(parseValueOf(c.type, c.word, &value, &error)) << c.word << ": " << error;
        EXPECT_EQ(typedValuePlain(value), c.plain) << c.word;
        EXPECT_EQ(typedValueText(value), c.text) << c.word;
    }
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
            {"int32:99999999999", "in its range (-2147483648 to 2147483647)"},
            {"int32:(null)", "'(null)' is not a valid int32"},
            {"int32[]:1,2", "is not a valid int32[] (a JSON array, such as [1, 2])"},
            {"int32[]:[1, 2147483648]", "element 2 of int32[] '2147483648' is not a valid int32"},
            {"int32[]:[1, null]", "element 2 of int32[] is null; only strings and binders may be"},
            {"int32[]:[1.5]", "element 1 of int32[] '1.5' is not a valid int32"},
            {"string[]:[1]", "element 1 of string[] 1 is not a JSON string"},
            {"byte[]:0x0", "is not a valid byte[] (pairs of hex digits after 0x)"},
            {"byte[]:0xzz", "is not a valid byte[]"},
            {"byte[]:[128]", "element 1 of byte[] '128' is not a valid byte in its range (-128"},
            {"binder:x", "only (null): an object cannot be given on a command line"},
    };
    for (const Case& c : cases) {
        TypedValue value;
        std::string error;
        EXPECT_FALSE(parseTypedValue(c.word, &value, &error)) << c.word;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.word << ": " << error;
    }
}

TEST(TypedValue, ReplyTypesAreACommaListOfKnownTypes) {
    std::vector<TypeSpec> types;
    std::string error;
    ASSERT_TRUE(parseValueTypes("int32,string[],bool", &types, &error)) << error;
    EXPECT_EQ(types, (std::vector<TypeSpec>{ValueType::kInt32, {ValueType::kString, true},
                                            ValueType::kBool}));
    for (const char* bad : {"int32,,string", "int32,", "text", "", "[]", "int32[][]"}) {
        EXPECT_FALSE(parseValueTypes(bad, &types, &error)) << bad;
        EXPECT_NE(error.find("unknown type"), std::string::npos) << bad << ": " << error;
    }
}

}  // namespace
}  // namespace hwsched::cli
