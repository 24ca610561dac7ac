#include "transport/shm/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/shm/waiting.h"
#include "two_mappings.h"

namespace hwsched::transport::shm {
namespace {

using testing::TwoMappings;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return bytes;
}

// Pushes all of bytes, popping whatever is published whenever the ring is
// full, as the two sides would: returns what the reader got.
std::vector<uint8_t> passThrough(RingWriter& writer, RingReader& reader,
                                 const std::vector<uint8_t>& bytes) {
    iovec iov[2] = {{const_cast<uint8_t*>(bytes.data()), bytes.size() / 3},
                    {const_cast<uint8_t*>(bytes.data()) + bytes.size() / 3,
                     bytes.size() - bytes.size() / 3}};
    std::vector<uint8_t> got;
    std::vector<uint8_t> chunk(100 * 1024);
    size_t offset = 0;
    while (got.size() < bytes.size()) {
        if (offset < bytes.size()) {
            EXPECT_EQ(writer.push(iov, 2, &offset, bytes.size(), 0), RingVerdict::kOk);
        }
        size_t count = 0;
        bool descriptor = false;
        EXPECT_EQ(reader.pop(chunk.data(), chunk.size(), &count, &descriptor), RingVerdict::kOk);
        EXPECT_FALSE(descriptor);
        got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(count));
        if (count == 0 && offset == bytes.size()) break;
    }
    return got;
}

TEST(Ring, CarriesFramesOfEverySizeInOrderAcrossTheWrap) {
    TwoMappings region = TwoMappings::make();
    RingWriter writer = region.writer();
    RingReader reader = region.reader();
    // Sizes around the quarter a push waits for, the ring's own size (in
    // parts) and the largest frame; each starts where the last ended, so
    // records and headers straddle the wrap.
    for (size_t size : {size_t{1}, size_t{37}, size_t{4096}, size_t{65535}, size_t{kRingSize / 4},
                        size_t{kRingSize / 4 + 1}, size_t{kRingSize}, size_t{3 * kRingSize + 5},
                        size_t{1} << 20, size_t{3}}) {
        const std::vector<uint8_t> bytes = pattern(size, static_cast<uint32_t>(size));
        EXPECT_EQ(passThrough(writer, reader, bytes), bytes) << size << " bytes";
    }
    EXPECT_FALSE(reader.hasBytes());
}

TEST(Ring, ARecordWithADescriptorIsNeverJoinedBehindEarlierBytes) {
    TwoMappings region = TwoMappings::make();
    RingWriter writer = region.writer();
    RingReader reader = region.reader();
    const std::string first = "first", second = "second";
    iovec a{const_cast<char*>(first.data()), first.size()};
    iovec b{const_cast<char*>(second.data()), second.size()};
    size_t offset = 0;
    ASSERT_EQ(writer.push(&a, 1, &offset, first.size(), 0), RingVerdict::kOk);
    offset = 0;
    ASSERT_EQ(writer.push(&b, 1, &offset, second.size(), kRecordDescriptor), RingVerdict::kOk);

    char out[64];
    size_t count = 0;
    bool descriptor = true;
    ASSERT_EQ(reader.pop(reinterpret_cast<uint8_t*>(out), sizeof(out), &count, &descriptor),
              RingVerdict::kOk);
    EXPECT_EQ(std::string(out, count), first);
    EXPECT_FALSE(descriptor);
    ASSERT_EQ(reader.pop(reinterpret_cast<uint8_t*>(out), sizeof(out), &count, &descriptor),
              RingVerdict::kOk);
    EXPECT_EQ(std::string(out, count), second);
    EXPECT_TRUE(descriptor);
}

// A reader whose writer published 100 bytes in one record, which the
// scribble then changes.
struct Scribble {
    const char* name;
    size_t popped_first;  // bytes the reader takes before the scribble
    std::function<void(RingControl&, uint8_t* data)> apply;
};

void setHeader(uint8_t* data, uint32_t at, uint32_t size, uint32_t flags) {
    const RecordHeader header{size, flags};
    std::memcpy(data + at, &header, sizeof(header));
}

TEST(Ring, AReaderRefusesCountersAndRecordsTheLayoutCannotHold) {
    constexpr uint32_t kPublished = kRecordHeaderSize + 100;
    const Scribble cases[] = {
            {"tail more than the ring ahead", 0,
             [](RingControl& c, uint8_t*) { c.writer.tail.store(kRingSize + 1); }},
            {"tail behind the head", 0,
             [](RingControl& c, uint8_t*) { c.writer.tail.store(0xfffffff0u); }},
            {"record of size zero", 0, [](RingControl&, uint8_t* d) { setHeader(d, 0, 0, 0); }},
            {"record larger than what is published", 0,
             [](RingControl&, uint8_t* d) { setHeader(d, 0, 101, 0); }},
            {"unknown record flag", 0, [](RingControl&, uint8_t* d) { setHeader(d, 0, 100, 2); }},
            {"header published in part", 0, [](RingControl& c, uint8_t*) { c.writer.tail.store(5); }},
            {"tail moved back under a record half read", 40,
             [](RingControl& c, uint8_t*) { c.writer.tail.store(kRecordHeaderSize + 50); }},
    };
    for (const Scribble& scribble : cases) {
        TwoMappings region = TwoMappings::make();
        RingWriter writer = region.writer();
        RingReader reader = region.reader();
        const std::vector<uint8_t> bytes = pattern(100, 1);
        iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        size_t offset = 0;
        ASSERT_EQ(writer.push(&iov, 1, &offset, bytes.size(), 0), RingVerdict::kOk);
        ASSERT_EQ(region.control().writer.tail.load(), kPublished);
        uint8_t out[256];
        size_t count = 0;
        bool descriptor = false;
        if (scribble.popped_first > 0) {
            ASSERT_EQ(reader.pop(out, scribble.popped_first, &count, &descriptor), RingVerdict::kOk);
            ASSERT_EQ(count, scribble.popped_first);
        }
        scribble.apply(region.control(), region.acceptor.ringData(0));
        EXPECT_EQ(reader.pop(out, sizeof(out), &count, &descriptor), RingVerdict::kBroken)
                << scribble.name;
        EXPECT_EQ(count, 0u) << scribble.name;
    }
}

TEST(Ring, AWriterRefusesAHeadThatNoReaderCouldHave) {
    // A full ring, so that the next push must read the reader's head: past
    // the tail, or more than a ring behind it.
    for (uint32_t head : {kRingSize + 1, 0u - 1}) {
        TwoMappings region = TwoMappings::make();
        RingWriter writer = region.writer();
        const std::vector<uint8_t> fill = pattern(kRingSize - kRecordHeaderSize, 3);
        iovec whole{const_cast<uint8_t*>(fill.data()), fill.size()};
        size_t filled = 0;
        ASSERT_EQ(writer.push(&whole, 1, &filled, fill.size(), 0), RingVerdict::kOk);
        ASSERT_EQ(filled, fill.size());
        region.control().reader.head.store(head);
        const uint8_t byte = 1;
        iovec iov{const_cast<uint8_t*>(&byte), 1};
        size_t offset = 0;
        EXPECT_EQ(writer.push(&iov, 1, &offset, 1, 0), RingVerdict::kBroken) << head;
        EXPECT_EQ(offset, 0u);
    }
}

TEST(Ring, AFullRingTakesNothingAndItsWriterWaitsBoundedUntilAQuarterIsFree) {
    TwoMappings region = TwoMappings::make();
    RingWriter writer = region.writer();
    RingReader reader = region.reader();
    const std::vector<uint8_t> bytes = pattern(kRingSize, 7);
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    size_t offset = 0;
    ASSERT_EQ(writer.push(&iov, 1, &offset, bytes.size(), 0), RingVerdict::kOk);
    ASSERT_EQ(offset, kRingSize - kRecordHeaderSize);
    // Full: the last few bytes wait for room rather than go as a sliver.
    ASSERT_EQ(writer.push(&iov, 1, &offset, bytes.size(), 0), RingVerdict::kOk);
    EXPECT_EQ(offset, kRingSize - kRecordHeaderSize);
    EXPECT_FALSE(writer.waitForRoom(bytes.size() - offset, std::chrono::milliseconds(20)));

    // A reader that frees a quarter wakes the writer sleeping on the head.
    std::thread consumer([&] {
        std::vector<uint8_t> out(kRingSize / 4 + 64);
        size_t count = 0;
        bool descriptor = false;
        EXPECT_EQ(reader.pop(out.data(), out.size(), &count, &descriptor), RingVerdict::kOk);
    });
    EXPECT_TRUE(writer.waitForRoom(bytes.size() - offset, std::chrono::seconds(30)));
    consumer.join();
    ASSERT_EQ(writer.push(&iov, 1, &offset, bytes.size(), 0), RingVerdict::kOk);
    EXPECT_EQ(offset, bytes.size());
}

TEST(Ring, AReaderStaysAwakeOutOfAWaitUntilItLeavesToBeWokenThroughTheSocket) {
    TwoMappings region = TwoMappings::make();
    RingWriter writer = region.writer();
    RingReader reader = region.reader();
    EXPECT_FALSE(reader.waitForBytes(std::chrono::milliseconds(5), kReplySpin));
    // Out of a wait the reader reads on: a writer needs not wake it.
    EXPECT_EQ(writer.readerState(), kReaderAwake);
    // Leaving, it finds nothing and is idle: a writer must wake it another way.
    EXPECT_FALSE(reader.leave());
    EXPECT_EQ(writer.readerState(), kReaderIdle);
    EXPECT_TRUE(writer.claimWakeByte());
    EXPECT_FALSE(writer.claimWakeByte()) << "one wake byte while none is read";

    // Bytes published while it was awake are found by the look of leave(),
    // which leaves it awake to read them.
    EXPECT_FALSE(reader.spinForBytes(kReplySpin));
    EXPECT_EQ(writer.readerState(), kReaderAwake);
    uint8_t byte = 1;
    iovec iov{&byte, 1};
    size_t offset = 0;
    ASSERT_EQ(writer.push(&iov, 1, &offset, 1, 0), RingVerdict::kOk);
    EXPECT_TRUE(reader.leave());
    EXPECT_EQ(writer.readerState(), kReaderAwake);
}

}  // namespace
}  // namespace hwsched::transport::shm
