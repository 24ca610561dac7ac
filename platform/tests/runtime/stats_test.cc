// The transaction counters: latency buckets at their edges, codes past the
// table's room counted as "other", counts from many threads at once summed
// without loss, and which transactions are timed. The counters are the process's own, so each test
// looks at what changed while it ran.

#include "runtime/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/counted_interfaces.h"
#include "runtime/observer.h"

namespace hwsched::runtime {
namespace {

// A duration is cut down to whole microseconds, and bucket n then takes the values below 2^n that
// the bucket before it did not. So 1999 ns counts as 1 µs and falls in bucket 1, while 2000 ns
// opens bucket 2; 1'048'575'999 ns is 2^20 - 1 µs, the last value of bucket 20.
TEST(TransactionStats, LatencyBucketsEndAtPowersOfTwoMicroseconds) {
    struct Case {
        uint64_t duration_ns;
        size_t bucket;
    };
    const Case cases[] = {
            {0, 0},
            {999, 0},
            {1000, 1},
            {1999, 1},
            {2000, 2},
            {3999, 2},
            {4000, 3},
            {1'000'000, 10},
            {1'048'575'999, 20},
            {~uint64_t{0}, kLatencyBuckets - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(latencyBucket(c.duration_ns), c.bucket) << c.duration_ns << " ns";
        const uint64_t bound = latencyBucketBoundMicros(c.bucket);
        // A bound of 0 marks the open-ended last bucket, where the comparison below would fail for
        // every duration.
        if (bound != 0) {
            EXPECT_LT(c.duration_ns / 1000, bound) << c.duration_ns << " ns";
        }
    }
    EXPECT_EQ(latencyBucketBoundMicros(0), 1u);
    EXPECT_EQ(latencyBucketBoundMicros(kLatencyBuckets - 1), 0u) << "the last bucket has no bound";
}

// Each code is counted exactly once, with three times as many codes as the table has slots, so the
// overflow path must be taken. Codes that got a slot and those lumped together must add up to
// kCodes again.
TEST(TransactionStats, CodesBeyondTheTablesRoomAreCountedAsOtherAndNoneIsLost) {
    const TransactionFigures before = transactionFigures();
    constexpr uint32_t kFirst = 0x7000000;
    constexpr uint32_t kCodes = 3 * kStatsCodeSlots;
    for (uint32_t code = kFirst; code < kFirst + kCodes; ++code) {
        countTransaction(Direction::kOut, code, false,
                         code % 2 == 0 ? STATUS_OK : STATUS_DEAD_OBJECT, 1500);
    }
    const TransactionFigures after = transactionFigures();
    uint64_t apart = 0;
    for (const auto& [code, count] : after.out.by_code) {
        // The figures cover the whole process, so codes counted by others are skipped here.
        if (code < kFirst || code >= kFirst + kCodes) continue;
        // Nothing is subtracted here, so this holds only while nothing else in the process has
        // counted these codes as outgoing.
        EXPECT_EQ(count, 1u) << code;
        ++apart;
    }
    // An upper limit rather than an exact number, since codes counted earlier may already occupy
    // slots.
    EXPECT_LE(apart, kStatsCodeSlots);
    EXPECT_EQ(apart + after.out.other_codes - before.out.other_codes, kCodes);
    EXPECT_EQ(after.out.total - before.out.total, kCodes);
    // The status may have no entry before its first failure, and at() throws on a missing key,
    // hence the count() check on the earlier snapshot.
    EXPECT_EQ(after.out.failures.at(STATUS_DEAD_OBJECT) -
                      (before.out.failures.count(STATUS_DEAD_OBJECT)
                               ? before.out.failures.at(STATUS_DEAD_OBJECT)
                               : 0),
              kCodes / 2);
    EXPECT_EQ(after.out.failures.count(STATUS_OK), 0u) << "success is no failure";
    // 1500 ns is 1 whole µs, which is bucket 1.
    EXPECT_EQ(after.out.latency[1] - before.out.latency[1], kCodes);
}

// Each thread alternates between the two codes, 2500 times each, so 12 threads must leave 30000
// per code and 60000 in the direction's totals.
TEST(TransactionStats, ThreadsCountingTheSameCodesAtOnceLoseNothing) {
    const TransactionFigures before = transactionFigures();
    constexpr int kThreads = 12;  // more than the shards: some share one
    constexpr int kEach = 5000;
    constexpr uint32_t kCodeA = 0x7100001, kCodeB = 0x7100002;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                countTransaction(Direction::kIn, i % 2 == 0 ? kCodeA : kCodeB, true, STATUS_OK,
                                 100);
            }
        });
    }
    // The snapshot must come after the joins, or counts still being made would be missed.
    for (std::thread& thread : threads) thread.join();
    const TransactionFigures after = transactionFigures();
    EXPECT_EQ(after.in.by_code.at(kCodeA), uint64_t{kThreads} * kEach / 2);
    EXPECT_EQ(after.in.by_code.at(kCodeB), uint64_t{kThreads} * kEach / 2);
    EXPECT_EQ(after.in.oneway - before.in.oneway, uint64_t{kThreads} * kEach);
    EXPECT_EQ(after.in.latency[0] - before.in.latency[0], uint64_t{kThreads} * kEach);
}

TEST(TransactionStats, OneCodeOfTwoInterfacesIsCountedApartAndSummedByCode) {
    // Ids start at 1; 0 is the answer for a descriptor that found no room, so it cannot serve as
    // an id here.
    const uint32_t first = countedInterface(nullptr, "hwsched.test.IStatsFirst");
    const uint32_t second = countedInterface(nullptr, "hwsched.test.IStatsSecond");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(countedInterface(nullptr, "hwsched.test.IStatsFirst"), first) << "one id each";
    constexpr uint32_t kCode = 0x7200001;
    const TransactionFigures before = transactionFigures();
    for (int i = 0; i < 3; ++i) countTransaction(Direction::kIn, kCode, false, STATUS_OK, {}, first);
    countTransaction(Direction::kIn, kCode, false, STATUS_OK, {}, second);
    const TransactionFigures after = transactionFigures();
    EXPECT_EQ(after.in.by_interface.at({first, kCode}), 3u);
    EXPECT_EQ(after.in.by_interface.at({second, kCode}), 1u);
    // The figure by code adds up both interfaces, 3 + 1.
    EXPECT_EQ(after.in.by_code.at(kCode) - (before.in.by_code.count(kCode) != 0
                                                    ? before.in.by_code.at(kCode)
                                                    : 0),
              4u);
    const std::vector<CountedInterface> interfaces = countedInterfaces();
    // An id is its position in the list plus one, so the list must reach that far before it is
    // indexed below.
    ASSERT_GE(interfaces.size(), second);
    EXPECT_EQ(interfaces[first - 1].descriptor, "hwsched.test.IStatsFirst");
    EXPECT_EQ(interfaces[second - 1].id, second);
}

// This leaves the process's table full: a new descriptor registered afterwards gets 0, so tests
// that need fresh ids have to run before this one. Descriptors registered earlier take up room
// too, so the last names of the flood may already be refused.
TEST(TransactionStats, InterfacesPastTheTablesRoomAreCountedAsOther) {
    // Descriptors of proxies come from peers: a flood of them ends at the
    // bound, and each past it is "other".
    for (size_t i = 0; i < kCountedInterfaces; ++i) {
        (void)countedInterface(nullptr, "hwsched.test.IFlood" + std::to_string(i));
    }
    EXPECT_EQ(countedInterfaces().size(), kCountedInterfaces);
    EXPECT_EQ(countedInterface(nullptr, "hwsched.test.IFloodOneMore"), 0u);
    EXPECT_EQ(countedInterfaces().size(), kCountedInterfaces);
}

// With nobody watching, a thread times its first transaction of each
// direction and one in kLatencySampleEvery after it, each direction counted
// apart.
TEST(TransactionStats, AThreadTimesTheFirstAndOneInTheSampleOfEachDirection) {
    std::vector<bool> in_timed;
    std::vector<bool> out_timed;
    // A fresh thread starts with untouched sampling counts, whatever the main thread has done
    // before. The join makes the vectors ready to read.
    std::thread([&] {
        for (uint32_t i = 0; i < 2 * kLatencySampleEvery; ++i) {
            in_timed.push_back(transactionStart(Direction::kIn).has_value());
            // Outgoing starts come half as often, between the incoming ones, so a count shared by
            // both directions would shift the timed positions. Incoming must be timed at 0 and
            // kLatencySampleEvery, outgoing only at 0.
            if (i % 2 == 0) out_timed.push_back(transactionStart(Direction::kOut).has_value());
        }
    }).join();
    for (size_t i = 0; i < in_timed.size(); ++i) {
        EXPECT_EQ(in_timed[i], i % kLatencySampleEvery == 0) << "in #" << i;
    }
    for (size_t i = 0; i < out_timed.size(); ++i) {
        EXPECT_EQ(out_timed[i], i % kLatencySampleEvery == 0) << "out #" << i;
    }
}

}  // namespace
}  // namespace hwsched::runtime
