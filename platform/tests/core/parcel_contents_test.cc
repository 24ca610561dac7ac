// The parcel contents calls: a parcel's bytes and object table copied into
// another parcel read back as the original, and every bad argument refused.
#include "core/test_class.h"
#include "parcel/parcel.h"

#include <android/binder_parcel.h>
#include <hwsched/binder_forwarding.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using hwsched::test::TestBinderFixture;

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

bool allocateString(void* data, int32_t length, char** buffer) {
    auto* text = static_cast<std::string*>(data);
    if (length < 0) return false;
    text->assign(static_cast<size_t>(length), '\0');
    *buffer = text->data();
    return true;
}

using ParcelContents = TestBinderFixture;

TEST_F(ParcelContents, CopiedBytesAndTableReadBackAsTheOriginalWithTheSameObjects) {
    Parcel original(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(original.get(), 7), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(original.get(), nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(original.get(), "text", 4), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(original.get(), binder), STATUS_OK);
    // The position of the original does not matter.
    ASSERT_EQ(AParcel_setDataPosition(original.get(), 4), STATUS_OK);

    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(AHwschedParcel_getData(original.get(), &data, &size), STATUS_OK);
    EXPECT_EQ(size, static_cast<size_t>(AParcel_getDataSize(original.get())));
    ASSERT_EQ(AHwschedParcel_getObjectCount(original.get()), 1);
    AIBinder* entry = nullptr;
    ASSERT_EQ(AHwschedParcel_getObject(original.get(), 0, &entry), STATUS_OK);
    EXPECT_EQ(entry, binder);

    Parcel copy(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(copy.get(), 99), STATUS_OK);  // replaced, not appended to
    ASSERT_EQ(AHwschedParcel_setContents(copy.get(), data, size, &entry, 1), STATUS_OK);
    AIBinder_decStrong(entry);  // the copy holds its own reference
    original.reset();

    int32_t number = 0;
    AIBinder* none = binder;
    std::string text;
    AIBinder* object = nullptr;
    EXPECT_EQ(AParcel_getDataPosition(copy.get()), 0);
    ASSERT_EQ(AParcel_readInt32(copy.get(), &number), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(copy.get(), &none), STATUS_OK);
    ASSERT_EQ(AParcel_readString(copy.get(), &text, allocateString), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(copy.get(), &object), STATUS_OK);
    EXPECT_EQ(number, 7);
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(text.c_str(), "text");
    EXPECT_EQ(object, binder);
    AIBinder_decStrong(object);
}

TEST_F(ParcelContents, AnEmptyEntryOrARecordBeyondTheTableFailsOnlyItsRead) {
    Parcel source(AParcel_create());
    ASSERT_EQ(AParcel_writeStrongBinder(source.get(), binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(source.get(), binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(source.get(), 5), STATUS_OK);
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(AHwschedParcel_getData(source.get(), &data, &size), STATUS_OK);

    // The same bytes with a table whose only entry is empty: the one record
    // names an empty entry, the next an index past the table.
    AIBinder* empty[] = {nullptr};
    Parcel parcel(AParcel_create());
    ASSERT_EQ(AHwschedParcel_setContents(parcel.get(), data, size, empty, 1), STATUS_OK);
    AIBinder* read = nullptr;
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_BAD_VALUE);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_BAD_VALUE);
    EXPECT_EQ(read, nullptr);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 16), STATUS_OK);
    int32_t number = 0;
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &number), STATUS_OK);
    EXPECT_EQ(number, 5);
    AIBinder* entry = nullptr;
    EXPECT_EQ(AHwschedParcel_getObject(parcel.get(), 0, &entry), STATUS_OK);
    EXPECT_EQ(entry, nullptr);
}

TEST_F(ParcelContents, BadArgumentsAreRefusedAndLeaveTheParcelAsItWas) {
    Parcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    const uint8_t byte = 0;
    AIBinder* one[] = {binder};
    const size_t tooLarge = hwsched::parcel::kMaxParcelDataSize + 1;
    const int32_t tooMany = static_cast<int32_t>(hwsched::parcel::kMaxParcelObjects) + 1;
    std::vector<AIBinder*> many(static_cast<size_t>(tooMany), binder);
    struct Case {
        const char* what;
        const uint8_t* data;
        size_t size;
        AIBinder* const* objects;
        int32_t count;
        binder_status_t expected;
    };
    const Case cases[] = {
            {"negative count", &byte, 1, one, -1, STATUS_BAD_VALUE},
            {"too many objects", &byte, 1, many.data(), tooMany, STATUS_BAD_VALUE},
            {"too many bytes", &byte, tooLarge, one, 1, STATUS_BAD_VALUE},
            {"null data with a size", nullptr, 4, one, 1, STATUS_UNEXPECTED_NULL},
            {"null objects with a count", &byte, 1, nullptr, 1, STATUS_UNEXPECTED_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AHwschedParcel_setContents(parcel.get(), c.data, c.size, c.objects, c.count),
                  c.expected);
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), 8);
        EXPECT_EQ(AHwschedParcel_getObjectCount(parcel.get()), 1);
    }
    EXPECT_EQ(AHwschedParcel_setContents(nullptr, nullptr, 0, nullptr, 0), STATUS_UNEXPECTED_NULL);

    AIBinder* entry = binder;
    for (int32_t index : {-1, 1}) {
        EXPECT_EQ(AHwschedParcel_getObject(parcel.get(), index, &entry), STATUS_BAD_INDEX);
    }
    EXPECT_EQ(AHwschedParcel_getObject(parcel.get(), 0, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AHwschedParcel_getObject(nullptr, 0, &entry), STATUS_UNEXPECTED_NULL);
    const uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(AHwschedParcel_getData(nullptr, &data, &size), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AHwschedParcel_getObjectCount(nullptr), 0);

    // Nothing at all is a parcel that is empty.
    ASSERT_EQ(AHwschedParcel_setContents(parcel.get(), nullptr, 0, nullptr, 0), STATUS_OK);
    ASSERT_EQ(AHwschedParcel_getData(parcel.get(), &data, &size), STATUS_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(AHwschedParcel_getObjectCount(parcel.get()), 0);
}

}  // namespace
