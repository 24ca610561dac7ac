// The rings' memory ordering and wake protocol under load: a writer and a
// reader thread on two mappings of one region, for a fixed count of records
// of mixed sizes (small ones that a spin catches, large ones that fill the
// ring and make the writer sleep), every byte checked, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "transport/shm/ring.h"
#include "transport/shm/waiting.h"
#include "two_mappings.h"

namespace hwsched::transport::shm {
namespace {

using Clock = std::chrono::steady_clock;

// A wait that lasts this long was never woken: the protocol lost a wake-up.
constexpr auto kLostWakeUp = std::chrono::seconds(5);

size_t recordSize(uint32_t seq) {
    static constexpr size_t kSizes[] = {4, 32, 100, 4096, 700, 65536, 1, 200000};
    return kSizes[seq % (sizeof(kSizes) / sizeof(kSizes[0]))];
}

uint8_t byteOf(uint32_t seq, size_t i) { return static_cast<uint8_t>(seq * 7 + i); }

TEST(RingStress, EveryByteArrivesInOrderAndNoWakeUpIsLost) {
    constexpr uint32_t kRecords = 4000;
    testing::TwoMappings region = testing::TwoMappings::make();
    RingWriter writer = region.writer();
    RingReader reader = region.reader();
    std::atomic<int> lost{0};

    std::thread producer([&] {
        std::vector<uint8_t> frame;
        for (uint32_t seq = 0; seq < kRecords; ++seq) {
            frame.resize(4 + recordSize(seq));
            std::memcpy(frame.data(), &seq, 4);
            for (size_t i = 4; i < frame.size(); ++i) frame[i] = byteOf(seq, i);
            iovec iov{frame.data(), frame.size()};
            size_t offset = 0;
            while (offset < frame.size()) {
                const size_t before = offset;
                ASSERT_EQ(writer.push(&iov, 1, &offset, frame.size(), 0), RingVerdict::kOk);
                if (offset != before) {
                    // As the channel wakes: a sleeping reader by its futex;
                    // an idle one would take a socket byte, which this
                    // reader never needs (it only ever waits in the ring).
                    if (writer.readerState() == kReaderSleeping) writer.wakeSleepingReader();
                    continue;
                }
                const auto start = Clock::now();
                (void)writer.waitForRoom(frame.size() - offset, kLostWakeUp);
                if (Clock::now() - start >= kLostWakeUp) lost.fetch_add(1);
            }
        }
    });

    // The reader takes bytes as a connection does: in buffers that cut
    // records anywhere.
    std::vector<uint8_t> stream;
    std::vector<uint8_t> buffer(48 * 1024 + 3);
    uint32_t expected = 0;
    size_t at = 0;  // start of the next record in stream
    while (expected < kRecords) {
        size_t count = 0;
        bool descriptor = false;
        ASSERT_EQ(reader.pop(buffer.data(), buffer.size(), &count, &descriptor), RingVerdict::kOk);
        if (count == 0) {
            const auto start = Clock::now();
            if (!reader.waitForBytes(kLostWakeUp, kReplySpin) && Clock::now() - start >= kLostWakeUp) {
                lost.fetch_add(1);
                break;
            }
            continue;
        }
        stream.insert(stream.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
        while (stream.size() - at >= 4) {
            uint32_t seq = 0;
            std::memcpy(&seq, stream.data() + at, 4);
            ASSERT_EQ(seq, expected);
            const size_t size = 4 + recordSize(seq);
            if (stream.size() - at < size) break;
            for (size_t i = 4; i < size; ++i) {
                ASSERT_EQ(stream[at + i], byteOf(seq, i)) << "record " << seq << " byte " << i;
            }
            at += size;
            ++expected;
        }
        if (at > (1u << 20)) {
            stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(at));
            at = 0;
        }
    }
    producer.join();
    EXPECT_EQ(expected, kRecords);
    EXPECT_EQ(lost.load(), 0);
}

// A peer that writes anything into the shared pages at any moment, also
// while we read: the reader never reads outside the ring (the address
// sanitizer watches), never hands out more than asked, and either keeps
// reading or says the ring is broken and stops.
TEST(RingStress, AScribblingPeerNeverMakesTheReaderReadOutsideTheRing) {
#if defined(__SANITIZE_THREAD__)
    // Two threads of one process stand in for the peers here, and the
    // scribbling is a race by design, which the thread sanitizer reports.
    GTEST_SKIP() << "a race by design";
#endif
    testing::TwoMappings region = testing::TwoMappings::make();
    std::optional<RingReader> reader;
    reader.emplace(&region.control(), region.acceptor.ringData(0));
    auto* page = reinterpret_cast<uint8_t*>(region.connector.control());
    uint8_t* ring = region.connector.ringData(0);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> scribbles{0};
    std::thread scribbler([&] {
        uint32_t x = 12345;
        while (!done.load(std::memory_order_relaxed)) {
            scribbles.fetch_add(1, std::memory_order_relaxed);
            x = x * 1664525u + 1013904223u;
            // Counters mostly near plausible values, so that records are
            // parsed, and now and then anything at all.
            auto* tail = reinterpret_cast<std::atomic<uint32_t>*>(page + 128);
            tail->store((x >> 28) == 0 ? x : (x >> 4) % 8192, std::memory_order_release);
            // Words that read as record headers with small sizes and no
            // flags, mostly, where a fresh reader looks.
            const uint32_t word = (x >> 8) % 2048;
            const uint32_t value = word % 2 == 0 ? x % 300 : ((x >> 3) & 15) == 0 ? x : 0;
            reinterpret_cast<std::atomic<uint32_t>*>(ring + 4 * word)
                    ->store(value, std::memory_order_relaxed);
        }
    });
    std::vector<uint8_t> out(4096);
    int broken = 0;
    size_t taken = 0;
    // As many reads as scribbles, at the least, and on until the reader has
    // found the ring broken, however the two threads are scheduled (bounded,
    // for a scribbler that never gets to run).
    for (uint64_t round = 0;
         round < 100000 || ((scribbles.load(std::memory_order_relaxed) < 100000 || broken == 0) &&
                            round < 100000000);
         ++round) {
        size_t count = 0;
        bool descriptor = false;
        if (reader->pop(out.data(), out.size(), &count, &descriptor) == RingVerdict::kBroken) {
            ++broken;
            // The connection would end here; a fresh reader goes on reading
            // the scribbles.
            reader.emplace(&region.control(), region.acceptor.ringData(0));
        }
        ASSERT_LE(count, out.size());
        taken += count;
    }
    done = true;
    scribbler.join();
    EXPECT_GT(broken, 0) << "a scribbled ring is found broken";
    std::printf("[figures] scribbled ring: %d broken, %zu bytes taken\n", broken, taken);
}

}  // namespace
}  // namespace hwsched::transport::shm
