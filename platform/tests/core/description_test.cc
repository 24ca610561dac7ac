// A class's description: the rules an attached table is held to, and the
// encoding that carries it, whose decoder takes a peer's bytes.

#include <android/binder_ibinder.h>
#include <gtest/gtest.h>
#include <hwsched/binder_description.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/description.h"

namespace hwsched::core {
namespace {

binder_status_t noTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
void* noCreate(void* args) { return args; }
void noDestroy(void*) {}

AIBinder_Class* freshClass(const char* descriptor = "hwsched.test.IDescribed") {
    return AIBinder_Class_define(descriptor, noCreate, noDestroy, noTransact);
}

constexpr AHwschedParameter kPair[] = {{AHWSCHED_TYPE_INT32, "n"},
                                       {AHWSCHED_TYPE_BYTE | AHWSCHED_TYPE_ARRAY, "blob"}};
constexpr AHwschedParameter kText[] = {{AHWSCHED_TYPE_STRING | AHWSCHED_TYPE_ARRAY, nullptr}};

// Out of code order on purpose: a description reads back sorted.
constexpr AHwschedMethod kMethods[] = {
        {"tell", 9, AHWSCHED_METHOD_ONEWAY, kPair, 2, nullptr, 0},
        {"ask", 1, AHWSCHED_METHOD_STATUS_HEADER, kPair, 2, kText, 1},
};

TEST(Description, AttachedTableReadsBackInCodeOrderThroughTheEncoding) {
    std::unique_ptr<AHwschedDescription> made;
    ASSERT_EQ(makeDescription("hwsched.test.IDescribed", kMethods, 2, &made), STATUS_OK);
    std::vector<uint8_t> bytes;
    encodeDescription(*made, &bytes);
    std::unique_ptr<AHwschedDescription> read = decodeDescription(bytes.data(), bytes.size());
    ASSERT_NE(read, nullptr);

    size_t count = 0;
    const AHwschedMethod* methods = AHwschedDescription_getMethods(read.get(), &count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(AHwschedDescription_getDescriptor(read.get()), "hwsched.test.IDescribed");
    EXPECT_STREQ(methods[0].name, "ask");
    EXPECT_EQ(methods[0].code, 1u);
    EXPECT_EQ(methods[0].flags, AHWSCHED_METHOD_STATUS_HEADER);
    ASSERT_EQ(methods[0].argument_count, 2u);
    EXPECT_EQ(methods[0].arguments[1].type, AHWSCHED_TYPE_BYTE | AHWSCHED_TYPE_ARRAY);
    EXPECT_STREQ(methods[0].arguments[1].name, "blob");
    ASSERT_EQ(methods[0].result_count, 1u);
    EXPECT_STREQ(methods[0].results[0].name, "");  // no name given
    EXPECT_STREQ(methods[1].name, "tell");
    EXPECT_EQ(methods[1].results, nullptr);
    EXPECT_EQ(read->find(9), &read->methods[1]);
    EXPECT_EQ(read->find(2), nullptr);
    EXPECT_STREQ(AHwschedDescription_typeName(methods[0].results[0].type), "string[]");
    EXPECT_EQ(AHwschedDescription_typeName(AHWSCHED_TYPE_BINDER + 1), nullptr);
}

TEST(Description, ClassKeepsItsFirstDescriptionOnly) {
    AIBinder_Class* clazz = freshClass();
    ASSERT_NE(clazz, nullptr);
    EXPECT_EQ(AHwschedDescription_attach(clazz, kMethods, 2), STATUS_OK);
    EXPECT_EQ(AHwschedDescription_attach(clazz, kMethods, 1), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AHwschedDescription_attach(nullptr, kMethods, 2), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AHwschedDescription_attach(freshClass(), nullptr, 1), STATUS_UNEXPECTED_NULL);
    // An empty description is a description.
    EXPECT_EQ(AHwschedDescription_attach(freshClass(), nullptr, 0), STATUS_OK);
}

TEST(Description, TableThatBreaksARuleIsRefused) {
    constexpr AHwschedParameter kBadType[] = {{AHWSCHED_TYPE_BINDER + 1, "x"}};
    constexpr AHwschedParameter kBadFlagType[] = {{AHWSCHED_TYPE_INT32 | 0x200, "x"}};
    constexpr AHwschedParameter kBadName[] = {{AHWSCHED_TYPE_INT32, "two words"}};
    const std::string long_name(kMaxDescribedNameSize + 1, 'a');
    struct Case {
        const char* what;
        std::vector<AHwschedMethod> methods;
    };
    const Case cases[] = {
            {"null name", {{nullptr, 1, 0, nullptr, 0, nullptr, 0}}},
            {"empty name", {{"", 1, 0, nullptr, 0, nullptr, 0}}},
            {"name not an identifier", {{"9lives", 1, 0, nullptr, 0, nullptr, 0}}},
            {"name too long", {{long_name.c_str(), 1, 0, nullptr, 0, nullptr, 0}}},
            {"two methods of one code",
             {{"a", 1, 0, nullptr, 0, nullptr, 0}, {"b", 1, 0, nullptr, 0, nullptr, 0}}},
            {"unknown flag", {{"a", 1, 0x4, nullptr, 0, nullptr, 0}}},
            {"one-way with a result", {{"a", 1, AHWSCHED_METHOD_ONEWAY, nullptr, 0, kText, 1}}},
            {"one-way with a status header",
             {{"a", 1, AHWSCHED_METHOD_ONEWAY | AHWSCHED_METHOD_STATUS_HEADER, nullptr, 0,
               nullptr, 0}}},
            {"unknown type", {{"a", 1, 0, kBadType, 1, nullptr, 0}}},
            {"unknown type bit", {{"a", 1, 0, nullptr, 0, kBadFlagType, 1}}},
            {"value name not an identifier", {{"a", 1, 0, kBadName, 1, nullptr, 0}}},
            {"values without a table", {{"a", 1, 0, nullptr, 2, nullptr, 0}}},
            {"too many values", {{"a", 1, 0, kPair, kMaxDescribedValues + 1, nullptr, 0}}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<AHwschedDescription> made;
        EXPECT_EQ(makeDescription("hwsched.test.IDescribed", c.methods.data(), c.methods.size(),
                                  &made),
                  STATUS_BAD_VALUE)
                << c.what;
    }
    std::unique_ptr<AHwschedDescription> made;
    EXPECT_EQ(makeDescription("has blank", kMethods, 2, &made), STATUS_BAD_VALUE);
    std::vector<AHwschedMethod> many(kMaxDescribedMethods + 1, kMethods[0]);
    EXPECT_EQ(makeDescription("hwsched.test.IDescribed", many.data(), many.size(), &made),
              STATUS_BAD_VALUE);
}

TEST(Description, DecoderTakesExactlyOneEncodingThatKeepsTheRules) {
    std::unique_ptr<AHwschedDescription> made;
    ASSERT_EQ(makeDescription("hwsched.test.IDescribed", kMethods, 2, &made), STATUS_OK);
    std::vector<uint8_t> bytes;
    encodeDescription(*made, &bytes);
    // Every cut of it, and it with a byte more.
    for (size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_EQ(decodeDescription(bytes.data(), size), nullptr) << size;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(decodeDescription(longer.data(), longer.size()), nullptr);

    // Well-formed encodings of what no class could attach (the encoder
    // takes what it is given).
    made->methods[1].code = made->methods[0].code;
    std::vector<uint8_t> twice;
    encodeDescription(*made, &twice);
    EXPECT_EQ(decodeDescription(twice.data(), twice.size()), nullptr);
    made->methods[1].code = 9;
    made->methods[1].name = "\x1b[2J";
    std::vector<uint8_t> escape;
    encodeDescription(*made, &escape);
    EXPECT_EQ(decodeDescription(escape.data(), escape.size()), nullptr);

    // A count that promises more than the bytes hold is refused before
    // anything is made of it.
    std::vector<uint8_t> lying = bytes;
    const uint32_t huge = 1000;
    std::memcpy(lying.data() + 4 + made->descriptor.size(), &huge, 4);
    EXPECT_EQ(decodeDescription(lying.data(), lying.size()), nullptr);
}

}  // namespace
}  // namespace hwsched::core
