/*
 * Exercises the AParcel C interface and the storage recycling under it, as GoogleTest cases.
 * Parcels are built by the write calls or filled with hand-made bytes through setContents, then
 * read back by way of a data position that reads and writes share and that has to be rewound in
 * between. Refused calls are checked for their status and, in many cases, for leaving position,
 * size and contents as they were. Strings and byte arrays come back through a recording allocator,
 * so the cases can see which lengths were asked for. The binder cases count references on a
 * fixture's binder. The last case, outside the unnamed namespace, works on the spare storage
 * directly, including a count shared by the whole process.
 */
#include "core/test_class.h"
#include "parcel/parcel.h"
#include "parcel/storage.h"

#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using hwsched::core::StrongBinder;

// Frees through AParcel_delete, the counterpart of AParcel_create, so that a parcel is released
// even when an ASSERT leaves the test early.
struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

Parcel makeParcel() { return Parcel(AParcel_create()); }

// A parcel holding exactly these bytes, as the runtime fills a received one.
Parcel parcelOf(std::vector<uint8_t> bytes, std::vector<StrongBinder> objects = {}) {
    // The check below is an EXPECT because ASSERT macros can only be used in functions returning
    // void. After a failure the parcel is still returned and the caller goes on with it.
    Parcel parcel = makeParcel();
    EXPECT_EQ(parcel->setContents(std::move(bytes), std::move(objects)), STATUS_OK);
    return parcel;
}

// Lays the values out in host byte order, four bytes each: {9, 0, 0} becomes 12 bytes, a size
// field of 9 with only 8 bytes behind it.
std::vector<uint8_t> int32Bytes(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(int32_t));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// A string or byte-array allocator that records what it was asked and can
// refuse.
template <typename Element>
struct Sink {
    // Every length asked for, in call order. An empty list after a read means that the allocator
    // was never reached.
    std::vector<int32_t> requests;
    // Set before a read to make the next allocations fail; the request is still recorded.
    bool refuse = false;
    // Tells a null value (length -1) from an empty one, as both leave value empty for a byte
    // array.
    bool isNull = false;
    std::vector<Element> value;

    // Has the signature that the string and byte-array reads expect. It returns true once *buffer
    // points to room for length elements, and false to make the read fail. The buffer belongs to
    // the sink, so it must outlive the read.
    static bool allocate(void* data, int32_t length, Element** buffer) {
        // The reader passes this pointer through untouched, so it has to be the address of a Sink
        // with the same Element type.
        auto* sink = static_cast<Sink*>(data);
        sink->requests.push_back(length);
        if (sink->refuse) return false;
        // A negative length announces a null value: there is nothing to fill, so *buffer is left
        // alone and true means that null is acceptable.
        if (length < 0) {
            sink->isNull = true;
            return true;
        }
        // Filled with 0x7f rather than zero, so that an element the reader failed to write, such
        // as the closing NUL of a string, does not pass for a correct one.
        sink->value.assign(static_cast<size_t>(length), Element{0x7f});
        *buffer = sink->value.data();
        return true;
    }
    // For a string: the text without the NUL that the platform writes after it.
    std::string text() const {
        // A null string or an unused sink has no NUL to strip, and end() - 1 on an empty vector
        // would be undefined.
        return value.empty() ? std::string() : std::string(value.begin(), value.end() - 1);
    }
};
using StringSink = Sink<char>;
using ByteSink = Sink<int8_t>;

// Reads must follow the writes one for one, since each record is found only by where the previous
// one ended. A record that is read with the wrong length therefore upsets all later checks.
TEST(Parcel, ReadsBackEveryTypeInTheOrderWritten) {
    const std::string longText(100000, 'x');
    // The explicit length keeps the NUL and the 'b' after it; built from the literal alone, the
    // string would stop at "a".
    const std::string withNul("a\0b", 3);
    const std::vector<int8_t> bytes = {-128, 0, 127, 5, 6};
    Parcel parcel = makeParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), std::numeric_limits<int32_t>::min()), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), std::numeric_limits<int32_t>::max()), STATUS_OK);
    ASSERT_EQ(AParcel_writeUint32(parcel.get(), 0xffffffffu), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(parcel.get(), std::numeric_limits<int64_t>::min()), STATUS_OK);
    ASSERT_EQ(AParcel_writeUint64(parcel.get(), 0xffffffffffffffffull), STATUS_OK);
    ASSERT_EQ(AParcel_writeFloat(parcel.get(), std::nanf("")), STATUS_OK);
    ASSERT_EQ(AParcel_writeFloat(parcel.get(), -0.0f), STATUS_OK);
    ASSERT_EQ(AParcel_writeDouble(parcel.get(), std::numeric_limits<double>::quiet_NaN()),
              STATUS_OK);
    ASSERT_EQ(AParcel_writeDouble(parcel.get(), std::numeric_limits<double>::denorm_min()),
              STATUS_OK);
    ASSERT_EQ(AParcel_writeBool(parcel.get(), true), STATUS_OK);
    ASSERT_EQ(AParcel_writeByte(parcel.get(), -128), STATUS_OK);
    // Empty and null are different values: length 0 with a pointer, and length -1 without one.
    // Both must survive the trip as what they are.
    ASSERT_EQ(AParcel_writeString(parcel.get(), "", 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), withNul.data(), 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), longText.data(),
                                  static_cast<int32_t>(longText.size())),
              STATUS_OK);
    // Five elements do not fill whole 4-byte units: the size field takes 4 bytes and the data 5
    // plus 3 of padding, 12 in all.
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), bytes.data(), 5), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), nullptr, -1), STATUS_OK);
    // A null pointer is accepted with length 0, as there is nothing to read from it; with a
    // positive length it is refused.
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), nullptr, 0), STATUS_OK);
    // A marker behind the variable-length records: it reads back as 42 only if every one before it
    // was consumed with its exact size and padding.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 42), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()) % 4, 0);

    // The writes left the position at the end, so without this the first read would find no data.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    bool b = false;
    int8_t byte = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &i32), STATUS_OK);
    EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &i32), STATUS_OK);
    EXPECT_EQ(i32, std::numeric_limits<int32_t>::max());
    ASSERT_EQ(AParcel_readUint32(parcel.get(), &u32), STATUS_OK);
    EXPECT_EQ(u32, 0xffffffffu);
    ASSERT_EQ(AParcel_readInt64(parcel.get(), &i64), STATUS_OK);
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    ASSERT_EQ(AParcel_readUint64(parcel.get(), &u64), STATUS_OK);
    EXPECT_EQ(u64, 0xffffffffffffffffull);
    ASSERT_EQ(AParcel_readFloat(parcel.get(), &f), STATUS_OK);
    // NaN compares unequal to everything, itself included, so equality could not check it.
    EXPECT_TRUE(std::isnan(f));
    ASSERT_EQ(AParcel_readFloat(parcel.get(), &f), STATUS_OK);
    // -0.0f == 0.0f holds, so only the sign bit shows that the negative zero kept its sign.
    EXPECT_TRUE(f == 0.0f && std::signbit(f));
    ASSERT_EQ(AParcel_readDouble(parcel.get(), &d), STATUS_OK);
    EXPECT_TRUE(std::isnan(d));
    ASSERT_EQ(AParcel_readDouble(parcel.get(), &d), STATUS_OK);
    EXPECT_EQ(d, std::numeric_limits<double>::denorm_min());
    ASSERT_EQ(AParcel_readBool(parcel.get(), &b), STATUS_OK);
    EXPECT_TRUE(b);
    ASSERT_EQ(AParcel_readByte(parcel.get(), &byte), STATUS_OK);
    EXPECT_EQ(byte, -128);

    StringSink empty, null, nul, text;
    // The request for a string counts the closing NUL: an empty one asks for 1 element, and the
    // three characters of withNul ask for 4.
    ASSERT_EQ(AParcel_readString(parcel.get(), &empty, StringSink::allocate), STATUS_OK);
    EXPECT_EQ(empty.requests, std::vector<int32_t>{1});
    EXPECT_EQ(empty.value, std::vector<char>{'\0'});
    ASSERT_EQ(AParcel_readString(parcel.get(), &null, StringSink::allocate), STATUS_OK);
    EXPECT_EQ(null.requests, std::vector<int32_t>{-1});
    // Shows that the allocator accepted the null, as opposed to never having been called.
    EXPECT_TRUE(null.isNull);
    ASSERT_EQ(AParcel_readString(parcel.get(), &nul, StringSink::allocate), STATUS_OK);
    EXPECT_EQ(nul.requests, std::vector<int32_t>{4});
    EXPECT_EQ(nul.text(), withNul);
    EXPECT_EQ(nul.value.back(), '\0');
    ASSERT_EQ(AParcel_readString(parcel.get(), &text, StringSink::allocate), STATUS_OK);
    EXPECT_EQ(text.text(), longText);

    ByteSink array, nullArray, emptyArray;
    // Byte arrays have no closing NUL, so the length asked for is the number of elements and the
    // whole value is compared.
    ASSERT_EQ(AParcel_readByteArray(parcel.get(), &array, ByteSink::allocate), STATUS_OK);
    EXPECT_EQ(array.value, bytes);
    ASSERT_EQ(AParcel_readByteArray(parcel.get(), &nullArray, ByteSink::allocate), STATUS_OK);
    EXPECT_TRUE(nullArray.isNull);
    ASSERT_EQ(AParcel_readByteArray(parcel.get(), &emptyArray, ByteSink::allocate), STATUS_OK);
    // A request of 0 is what sets the empty array apart from the null one, which asks for -1.
    EXPECT_EQ(emptyArray.requests, std::vector<int32_t>{0});

    ASSERT_EQ(AParcel_readInt32(parcel.get(), &i32), STATUS_OK);
    EXPECT_EQ(i32, 42);
    // Reading everything ends exactly at the data size, so no stray bytes follow the last record,
    // and one more read has to fail.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &i32), STATUS_NOT_ENOUGH_DATA);
}

// Each read against a parcel that is too short for it, or whose size field
// lies: the status, and the position left where it was.
struct BadRead {
    // Shown by SCOPED_TRACE when the case fails, as the table gives no other hint of which entry
    // it was.
    const char* name;
    // The damaged record alone; the test puts a valid int32 in front of it.
    std::vector<uint8_t> bytes;
    std::function<binder_status_t(const AParcel*)> read;
    // In the table, a fixed-size field that is cut short gives STATUS_NOT_ENOUGH_DATA, while a
    // size, index or tag that is present but cannot be true gives STATUS_BAD_VALUE.
    binder_status_t expected;
};

// Runs a string or byte-array read with a sink that accepts every request, so a failure comes from
// the parcel's contents and not from the allocator. Element is named by the caller and picks the
// matching function type for read.
template <typename Element>
binder_status_t readSized(const AParcel* parcel,
                          binder_status_t (*read)(const AParcel*, void*,
                                                  bool (*)(void*, int32_t, Element**))) {
    Sink<Element> sink;
    binder_status_t status = read(parcel, &sink, Sink<Element>::allocate);
    // A lying size must be caught before anything is allocated.
    if (status == STATUS_BAD_VALUE) {
        EXPECT_TRUE(sink.requests.empty());
    }
    return status;
}
binder_status_t readString(const AParcel* p) { return readSized<char>(p, AParcel_readString); }
binder_status_t readBytes(const AParcel* p) { return readSized<int8_t>(p, AParcel_readByteArray); }

binder_status_t readInt32(const AParcel* p) {
    int32_t v;
    return AParcel_readInt32(p, &v);
}
binder_status_t readInt64(const AParcel* p) {
    int64_t v;
    return AParcel_readInt64(p, &v);
}
binder_status_t readDouble(const AParcel* p) {
    double v;
    return AParcel_readDouble(p, &v);
}
// For reads that are expected to fail: a successful one would hand over a reference, which this
// helper does not give back.
binder_status_t readBinder(const AParcel* p) {
    AIBinder* binder = nullptr;
    return AParcel_readStrongBinder(p, &binder);
}
binder_status_t readStatus(const AParcel* p) {
    AStatus* status = nullptr;
    binder_status_t result = AParcel_readStatusHeader(p, &status);
    // Done whatever the result, so that a header that was read after all does not leak its status
    // object.
    AStatus_delete(status);
    return result;
}

TEST(Parcel, TruncatedAndLyingRecordsFailWithoutMovingThePosition) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // A string is stored as a size field, the text, and padding up to a multiple of 4. Size 9 with
    // 8 bytes left is therefore refused, and so is size 3 with just its three letters, because the
    // padding byte is missing. INT32_MAX also covers size arithmetic, where adding a NUL or
    // padding would overflow an int32. The binder records are a tag and an index into the object
    // table, which is empty here, so even index 0 lies outside it.
    const std::vector<BadRead> cases = {
        {"int32 from nothing", {}, readInt32, STATUS_NOT_ENOUGH_DATA},
        {"int32 from three bytes", {1, 2, 3}, readInt32, STATUS_NOT_ENOUGH_DATA},
        {"int64 from four bytes", int32Bytes({7}), readInt64, STATUS_NOT_ENOUGH_DATA},
        {"double from four bytes", int32Bytes({7}), readDouble, STATUS_NOT_ENOUGH_DATA},
        {"string without its size", {1, 0}, readString, STATUS_NOT_ENOUGH_DATA},
        {"string size -2", int32Bytes({-2, 0}), readString, STATUS_BAD_VALUE},
        {"string size INT32_MIN", int32Bytes({kMin, 0}), readString, STATUS_BAD_VALUE},
        {"string size INT32_MAX", int32Bytes({kMax, 0}), readString, STATUS_BAD_VALUE},
        {"string longer than what remains", int32Bytes({9, 0, 0}), readString, STATUS_BAD_VALUE},
        {"string without its padding", {3, 0, 0, 0, 'a', 'b', 'c'}, readString, STATUS_BAD_VALUE},
        {"byte array size -2", int32Bytes({-2}), readBytes, STATUS_BAD_VALUE},
        {"byte array size INT32_MAX", int32Bytes({kMax}), readBytes, STATUS_BAD_VALUE},
        {"byte array longer than what remains", int32Bytes({5, 0}), readBytes, STATUS_BAD_VALUE},
        {"binder without its index", int32Bytes({1}), readBinder, STATUS_NOT_ENOUGH_DATA},
        {"binder index outside the table", int32Bytes({1, 0}), readBinder, STATUS_BAD_VALUE},
        {"binder negative index", int32Bytes({1, -1}), readBinder, STATUS_BAD_VALUE},
        {"binder unknown tag", int32Bytes({7, 0}), readBinder, STATUS_BAD_VALUE},
        {"status header without message", int32Bytes({EX_SECURITY}), readStatus,
         STATUS_NOT_ENOUGH_DATA},
        {"status header without error code", int32Bytes({EX_SERVICE_SPECIFIC, 0}), readStatus,
         STATUS_NOT_ENOUGH_DATA},
        {"status header lying message", int32Bytes({EX_SECURITY, 100, 0}), readStatus,
         STATUS_BAD_VALUE},
    };
    for (const BadRead& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid record first, so that "where it was" is not simply 0.
        std::vector<uint8_t> bytes = int32Bytes({11});
        // No padding goes in between: the damaged record starts at offset 4, directly after the
        // int32.
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        Parcel parcel = parcelOf(bytes);
        // Moves the position to 4. It is an ASSERT because the position check below means nothing
        // if this read failed.
        ASSERT_EQ(readInt32(parcel.get()), STATUS_OK);
        EXPECT_EQ(c.read(parcel.get()), c.expected);
        // Also holds where the first fields of the record were readable, such as the tag of a
        // binder with a bad index: the read has to go back to the start of the record, not stop at
        // the faulty field.
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
    }
}

// A refusal is reported by what was refused: STATUS_NO_MEMORY for a value with contents,
// STATUS_UNEXPECTED_NULL for a null one. As the position stays put, the caller can read the same
// record again with another allocator.
TEST(Parcel, RefusedAllocatorFailsTheReadAndKeepsThePosition) {
    Parcel parcel = makeParcel();
    ASSERT_EQ(AParcel_writeString(parcel.get(), "abc", 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);

    StringSink refusing;
    refusing.refuse = true;
    EXPECT_EQ(AParcel_readString(parcel.get(), &refusing, StringSink::allocate), STATUS_NO_MEMORY);
    // Three letters and the NUL; the refusal came after the size had been checked and the request
    // made.
    EXPECT_EQ(refusing.requests, std::vector<int32_t>{4});
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);

    std::string text;
    // The same record again, now with an allocator that accepts, which works only because the
    // refused read did not move on.
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &text), STATUS_OK);
    EXPECT_EQ(text, "abc");
    int32_t afterText = AParcel_getDataPosition(parcel.get());
    // A null string refused (as a std::string must refuse it) is an unexpected null.
    EXPECT_EQ(AParcel_readString(parcel.get(), &refusing, StringSink::allocate),
              STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(refusing.requests.back(), -1);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), afterText);

    StringSink accepting;
    // Steps over the null string, the record that was just refused, to reach the byte array behind
    // it.
    ASSERT_EQ(AParcel_readString(parcel.get(), &accepting, StringSink::allocate), STATUS_OK);
    ByteSink refusingBytes;
    refusingBytes.refuse = true;
    int32_t beforeArray = AParcel_getDataPosition(parcel.get());
    EXPECT_EQ(AParcel_readByteArray(parcel.get(), &refusingBytes, ByteSink::allocate),
              STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), beforeArray);
}

TEST(Parcel, PositionCanBeRewoundAndIsKeptPastTheEnd) {
    Parcel parcel = makeParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 2), STATUS_OK);
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), -1), STATUS_BAD_VALUE);
    // The refused -1 leaves the position after the two int32 values, 4 bytes each.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 8);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);
    int32_t value = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 2);

    // A position past the end is stored as given, not clamped. Only the read from there fails, and
    // the data size stays 8.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 100), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 100);
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 8);

    // Writing overwrites in place and grows the data only past its end.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 9), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 8);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 9);
    // The second value is untouched: the write at 0 replaced 4 bytes and did not cut off what
    // follows.
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 2);
}

// Storage as a connection hands over a received frame: kFrameHead bytes of
// header (not the parcel's), then the payload.
constexpr size_t kFrameHead = 40;
// The header is filled with 0xee, so a parcel that counted its bytes as payload would show them in
// the data. A null payload with size 0 gives storage that is all header.
hwsched::parcel::Bytes framed(const uint8_t* payload, size_t size) {
    hwsched::parcel::Bytes storage(kFrameHead, 0xee);
    storage.insert(storage.end(), payload, payload + size);
    return storage;
}

// Sizes around the point where payloads are copied in blocks, and tails of
// every length after the last block; each goes through the append, overwrite
// and received-copy paths and must come back byte for byte.
TEST(Parcel, LargePayloadsComeBackIntactThroughEveryCopyPath) {
    // Besides the sizes around 4096, 4096 + 63 and 65536 + 5 leave odd tails after the blocks,
    // where a copy of whole blocks would lose or repeat bytes.
    for (size_t size : {4095u, 4096u, 4097u, 4096u + 63u, 65536u + 5u}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        // The pattern repeats every 23 characters, which divides no power of two, so a block
        // copied to or from a place off by 64 or 4096 bytes shows up as different letters.
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
        const int32_t length = static_cast<int32_t>(size);

        Parcel written = makeParcel();
        // Pushes the string record to offset 4, so its text does not start at the front of the
        // storage.
        ASSERT_EQ(AParcel_writeInt32(written.get(), 7), STATUS_OK);
        ASSERT_EQ(AParcel_writeString(written.get(), text.data(), length), STATUS_OK);
        // Overwriting in place: the same record again over the first.
        ASSERT_EQ(AParcel_setDataPosition(written.get(), 4), STATUS_OK);
        // The record has the same length as the first, so it ends where that one did and exercises
        // overwriting rather than growing.
        ASSERT_EQ(AParcel_writeString(written.get(), text.data(), length), STATUS_OK);

        Parcel received = makeParcel();
        // This overload takes a pointer and a size, and written stays in use for the comparison
        // below.
        ASSERT_EQ(received->setContents(written->data(), written->dataSize(), {}),
                  STATUS_OK);
        // Taken over where it was received, behind a frame's header.
        Parcel taken = makeParcel();
        ASSERT_EQ(taken->setContents(framed(written->data(), written->dataSize()), kFrameHead, {}),
                  STATUS_OK);
        // All three must read the same. The rewind matters for written, whose position is at its
        // end.
        for (AParcel* parcel : {written.get(), received.get(), taken.get()}) {
            ASSERT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
            int32_t first = 0;
            ASSERT_EQ(AParcel_readInt32(parcel, &first), STATUS_OK);
            EXPECT_EQ(first, 7);
            std::string back;
            ASSERT_EQ(ndk::AParcel_readData(parcel, &back), STATUS_OK);
            EXPECT_EQ(back, text);
        }
    }
}

// A parcel that took over a frame's storage shows the payload alone, and
// writes (in place, at the end, past the end) treat it as plain data.
TEST(Parcel, TakenOverPayloadIsAllThereIsAndTakesWritesLikeAnyData) {
    const std::vector<uint8_t> payload = int32Bytes({11, 22, 33});
    Parcel parcel = makeParcel();
    ASSERT_EQ(parcel->setContents(framed(payload.data(), payload.size()), kFrameHead, {}),
              STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 12);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    // data() must point at the payload, past the 40 header bytes; otherwise 0xee would be compared
    // here.
    EXPECT_EQ(std::memcmp(parcel->data(), payload.data(), payload.size()), 0);

    // Position 4 replaces the 22, position 12 is the end and appends, and position 20 leaves a gap
    // from 16 to 19. The data thus grows from 12 to 16 and then to 24 bytes.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 44), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 12), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 55), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 20), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 66), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 24);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // The 0 is the gap that was skipped, which must read as zeros and not as whatever the storage
    // held before.
    for (int32_t expected : {11, 44, 33, 55, 0, 66}) {
        int32_t value = -1;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
        EXPECT_EQ(value, expected);
    }
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);

    // The whole storage is the header: an empty payload.
    Parcel empty = makeParcel();
    // An offset equal to the storage size is allowed and means no payload.
    ASSERT_EQ(empty->setContents(framed(nullptr, 0), kFrameHead, {}), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(empty.get()), 0);
    EXPECT_EQ(AParcel_readInt32(empty.get(), &value), STATUS_NOT_ENOUGH_DATA);
}

// A freed parcel's storage goes to the next parcel of the thread, which must
// start empty.
TEST(Parcel, NewParcelShowsNothingOfAFreedOne) {
    const std::string large(64 * 1024, 'x');
    const std::string small(5000, 'y');
    // The second round begins with storage left by the first, including that of the small parcels,
    // so reuse is tried from more than one starting state.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            // The inner block frees both parcels before fresh is created; still alive, they would
            // keep their storage to themselves.
            Parcel written = makeParcel();
            ASSERT_EQ(ndk::AParcel_writeData(written.get(), large), STATUS_OK);
            Parcel received = makeParcel();
            ASSERT_EQ(received->setContents(written->data(), written->dataSize(), {}),
                      STATUS_OK);
        }
        // A smaller parcel in the kept storage: its size, not the storage's.
        Parcel fresh = makeParcel();
        EXPECT_EQ(AParcel_getDataSize(fresh.get()), 0);
        int32_t value = 0;
        EXPECT_EQ(AParcel_readInt32(fresh.get(), &value), STATUS_NOT_ENOUGH_DATA);
        ASSERT_EQ(ndk::AParcel_writeData(fresh.get(), small), STATUS_OK);
        // 4 bytes of size field and 5000 of text, which needs no padding as it is a multiple of 4.
        EXPECT_EQ(AParcel_getDataSize(fresh.get()), static_cast<int32_t>(4 + small.size()));
        Parcel copied = makeParcel();
        ASSERT_EQ(copied->setContents(fresh->data(), fresh->dataSize(), {}), STATUS_OK);
        for (AParcel* parcel : {fresh.get(), copied.get()}) {
            ASSERT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
            std::string back;
            ASSERT_EQ(ndk::AParcel_readData(parcel, &back), STATUS_OK);
            EXPECT_EQ(back, small);
            // Right behind the small string the kept storage may still hold the x's of the large
            // one; the data size must keep them out of reach.
            EXPECT_EQ(AParcel_readInt32(parcel, &value), STATUS_NOT_ENOUGH_DATA);
        }
    }
}

TEST(Parcel, BadWritesAreRefusedAndLeaveTheParcelAsItWas) {
    Parcel parcel = makeParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
    // The only negative length with a meaning is -1, for null; -2 is refused even though the
    // pointer is valid.
    EXPECT_EQ(AParcel_writeString(parcel.get(), "x", -2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeString(parcel.get(), nullptr, 3), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeByteArray(parcel.get(), nullptr, 3), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);

    // Past the size limit: the size field alone must not stay behind.
    constexpr int32_t kNearLimit =
        static_cast<int32_t>(hwsched::parcel::kMaxParcelDataSize) - 8;
    // Leaves 8 bytes below the limit: the 4-byte size field would fit, but the record needs 4 + 16
    // = 20.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), kNearLimit), STATUS_OK);
    const std::string text(16, 't');
    EXPECT_EQ(AParcel_writeString(parcel.get(), text.data(), 16), STATUS_NO_MEMORY);
    // Still the first int32 alone: neither the far position nor the refused write may have grown
    // the data.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), kNearLimit);
    // The end of a write from here does not fit in an int32, so the limit has to be checked
    // without the sum overflowing.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), std::numeric_limits<int32_t>::max()),
              STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);

    // Over existing data: a refused string or status header changes none of
    // the bytes already there (the first field would fit, the record not).
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    constexpr int32_t kTooLong = static_cast<int32_t>(hwsched::parcel::kMaxParcelDataSize);
    // text holds only 16 characters, far fewer than the length claims, so the refusal must come
    // before any of them is read. With its size field the record would be 4 bytes over the limit.
    EXPECT_EQ(AParcel_writeString(parcel.get(), text.data(), kTooLong), STATUS_NO_MEMORY);
    // The exception code and the message's size field take 8 bytes, so this text alone brings the
    // header up to the limit. The early fields would fit over the existing 5, which makes a
    // partial write visible.
    const std::string message(hwsched::parcel::kMaxParcelDataSize - 8, 'm');
    AStatus* failure = AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, message.c_str());
    EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), failure), STATUS_NO_MEMORY);
    AStatus_delete(failure);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    int32_t kept = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &kept), STATUS_OK);
    EXPECT_EQ(kept, 5);
}

// setContents has to check before it replaces anything: after three refusals, for size, object
// count and header offset, the parcel still reads its first contents from position 0.
TEST(Parcel, ReceivedContentsBeyondTheLimitsAreRefused) {
    Parcel parcel = parcelOf(int32Bytes({3}));
    std::vector<uint8_t> tooBig(hwsched::parcel::kMaxParcelDataSize + 1);
    EXPECT_EQ(parcel->setContents(std::move(tooBig), {}), STATUS_BAD_VALUE);
    std::vector<StrongBinder> tooMany(hwsched::parcel::kMaxParcelObjects + 1);
    EXPECT_EQ(parcel->setContents({}, std::move(tooMany)), STATUS_BAD_VALUE);
    // The header offset 9 lies beyond the 8 bytes of storage, so there is no payload it could mark
    // the start of.
    EXPECT_EQ(parcel->setContents(hwsched::parcel::Bytes(8), 9, {}), STATUS_BAD_VALUE);
    int32_t value = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 3);
}

TEST(Parcel, CallsOnANullParcelReportUnexpectedNull) {
    int32_t i32;
    AIBinder* binder;
    AStatus* status;
    StringSink sink;
    EXPECT_EQ(AParcel_writeInt32(nullptr, 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeString(nullptr, "a", 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeStrongBinder(nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readInt32(nullptr, &i32), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readString(nullptr, &sink, StringSink::allocate), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStrongBinder(nullptr, &binder), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStatusHeader(nullptr, &status), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_setDataPosition(nullptr, 0), STATUS_UNEXPECTED_NULL);
    Parcel parcel = makeParcel();
    // The parcel is empty, yet the missing output pointer is what gets reported, so that check
    // comes before the one for remaining data.
    EXPECT_EQ(AParcel_readInt32(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readString(parcel.get(), &sink, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    // Nothing to compare: the call only has to return.
    AParcel_delete(nullptr);
}

// Supplies binder, on which the fixture holds one reference, and object, whose destroyed counter
// tells whether the binder's object went away.
class ParcelBinders : public hwsched::test::TestBinderFixture {};

TEST_F(ParcelBinders, ParcelHoldsAReferencePerEntryAndDropsThemWithIt) {
    Parcel parcel = makeParcel();
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    // One reference from the fixture and one for each of the two non-null entries. The same binder
    // written twice is counted twice, and the null takes neither a reference nor a place in the
    // table.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    EXPECT_EQ(parcel->objects().size(), 2u);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    AIBinder* first = nullptr;
    // Starts as non-null, so that the nullptr expected below must have been stored by the read.
    AIBinder* second = binder;
    ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &first), STATUS_OK);
    EXPECT_EQ(first, binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 4);
    ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &second), STATUS_OK);
    EXPECT_EQ(second, nullptr);
    // Gives back the reference that the read added, taking the count from 4 to 3; the parcel's two
    // go with it on reset, which leaves the fixture's one.
    AIBinder_decStrong(first);

    parcel.reset();
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    EXPECT_EQ(object.destroyed.load(), 0);
}

TEST_F(ParcelBinders, UnresolvedTableEntryIsABadValue) {
    std::vector<StrongBinder> objects;
    objects.push_back(StrongBinder());
    objects.push_back(StrongBinder::retain(binder));
    // Two records of tag 1 and an index, 8 bytes each: the first points to the empty entry 0, the
    // second to the real binder in entry 1.
    Parcel parcel = parcelOf(int32Bytes({1, 0, 1, 1}), std::move(objects));
    AIBinder* read = nullptr;
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_BAD_VALUE);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    // The failed read stayed at 0, so the first record is skipped by hand. One bad entry does not
    // spoil the others.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 8), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read, binder);
    AIBinder_decStrong(read);
}

TEST_F(ParcelBinders, ObjectTableIsBounded) {
    Parcel parcel = makeParcel();
    for (size_t i = 0; i < hwsched::parcel::kMaxParcelObjects; ++i) {
        ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    }
    int32_t size = AParcel_getDataSize(parcel.get());
    EXPECT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_NO_MEMORY);
    // The refused write must leave no tag or index behind, as they would refer to an entry that
    // does not exist.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), size);
    // A null binder needs no table entry, so it is accepted even with the table full.
    EXPECT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_OK);
}

}  // namespace

// The thread's spares: the smallest that fits within the asked bounds comes
// back, and the large ones (past kMaxSpareCapacity) are bounded for the
// whole process, however many threads give them up.
TEST(ParcelStorage, SparesComeBackWithinTheirBoundsAndLargeOnesAreBoundedPerProcess) {
    using namespace hwsched::parcel;
    // Only the capacity matters to the spares, so the storage stays empty in size. The exact
    // comparisons below count on reserve giving just what was asked.
    auto storageOf = [](size_t capacity) {
        Bytes storage;
        storage.reserve(capacity);
        return storage;
    };
    // Capacity 0 is how takeSpare says that it has nothing left. Each spare taken is a temporary
    // and is freed at once.
    while (takeSpare(0).capacity() > 0) {
    }  // this thread's spares from earlier tests go
    // A baseline and not an assumed zero, since the count covers the whole process and other
    // threads may hold large spares.
    const size_t before = largeSparesHeld();
    {
        Bytes medium = storageOf(128 * 1024), large = storageOf(kMaxLargeSpareCapacity);
        keepSpare(medium);
        keepSpare(large);
        // Only one more: the 128 KiB storage is within kMaxSpareCapacity and does not count as
        // large.
        EXPECT_EQ(largeSparesHeld(), before + 1);
        // Too large for the spares: freed by its owner, as it was.
        Bytes huge = storageOf(kMaxLargeSpareCapacity + 1);
        keepSpare(huge);
        // The capacity is unchanged, so keepSpare left the storage with the caller.
        EXPECT_EQ(huge.capacity(), kMaxLargeSpareCapacity + 1);

        // Within at_most only: a small frame's room is never a megabyte.
        EXPECT_EQ(takeSpare(200 * 1024, kMaxSpareCapacity).capacity(), 0u);
        EXPECT_EQ(takeSpare(4096).capacity(), 128u * 1024);  // the smallest that fits
        EXPECT_EQ(takeSpare(200 * 1024).capacity(), kMaxLargeSpareCapacity);
        EXPECT_EQ(largeSparesHeld(), before);
    }
    {
        // Calls of mixed sizes: medium and large storage keep shelves of
        // their own, so a small call neither takes a megabyte nor leaves
        // the next large call to fault one in afresh.
        for (size_t capacity : {size_t{16384}, size_t{20000}, size_t{1} << 20, size_t{1} << 20}) {
            Bytes storage = storageOf(capacity);
            keepSpare(storage);
        }
        // The order of the requests matters: the exact 16384 goes first, then both megabytes, and
        // the 20000 is still there at the end because no larger request could use it.
        EXPECT_EQ(takeSpare(16384).capacity(), 16384u);
        EXPECT_EQ(takeSpare(size_t{1} << 20).capacity(), size_t{1} << 20);
        EXPECT_EQ(takeSpare(size_t{1} << 20).capacity(), size_t{1} << 20);
        EXPECT_EQ(takeSpare(20000).capacity(), 20000u);
        EXPECT_EQ(largeSparesHeld(), before);
        // Empties this thread's spares again, so that the threads below start from the baseline
        // count.
        while (takeSpare(0).capacity() > 0) {
        }
    }

    // Threads that each keep two large spares and wait: the process keeps
    // kMaxLargeSpares of them at most, and their places come back when the
    // threads end.
    constexpr size_t kThreads = kMaxLargeSpares;
    // Counts the threads that have offered both their spares; the process-wide count is only
    // meaningful once all have.
    std::atomic<size_t> kept{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        // Captures by reference, which holds because every thread is joined before these locals go
        // away.
        threads.emplace_back([&] {
            for (int j = 0; j < 2; ++j) {
                // 4096 and 8192 bytes past kMaxSpareCapacity, so both count as large. Together the
                // threads offer twice kMaxLargeSpares, so half of the offers must be turned down.
                Bytes large = storageOf(kMaxSpareCapacity + 4096 * (j + 1));
                keepSpare(large);
            }
            kept.fetch_add(1);
            while (!done.load()) std::this_thread::yield();
        });
    }
    // Limits the wait, so that a stuck thread leads to a failed check and not to an endless loop
    // here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kept.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Checked while the threads are still held by done, as their spares are given up when they
    // end. It must not be an ASSERT: returning here would destroy joinable threads, which
    // terminates the program.
    EXPECT_EQ(largeSparesHeld(), kMaxLargeSpares);
    done = true;
    for (std::thread& thread : threads) thread.join();
    // After the joins, every place the threads took in the process-wide count must have been
    // returned.
    EXPECT_EQ(largeSparesHeld(), before);
}
