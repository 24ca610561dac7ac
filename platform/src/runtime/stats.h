/*
 * The process's transaction counters: transactions by code, failures by
 * status and a latency histogram, for the transactions this process serves
 * ("in") and those it calls on other processes ("out"). What `hwsched stats`
 * shows of the transaction path.
 *
 * Every transaction is counted (total, one-way, code, failure); its
 * duration, which takes two clock reads, is measured on one transaction in
 * kLatencySampleEvery of each thread and direction (and on all while the
 * monitor is watched), so the latency histogram and latency_total_ns
 * describe that sample: their mean and shape, not the number of
 * transactions. The path pays a handful of relaxed increments per
 * transaction, on counters of the calling thread's own shard (a cache line
 * group that few threads share), so that pool threads serving at once do not
 * pass lines between cores. A snapshot sums the shards; it is exact once the
 * transactions it should see have returned, and may be a few counts behind
 * those still running.
 *
 * Threading: every method is safe from any thread. Lifetime: one instance per
 * process, never destroyed.
 */
#pragma once

#include <android/binder_status.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace hwsched::runtime {

enum class Direction : uint8_t {
    kIn,   // served here for a peer
    kOut,  // called from here on a peer's object
};

// Distinct codes (of an interface each) counted apart per shard and
// direction; codes beyond it are counted together as "other". An interface
// has tens of codes at most, and a process serves a few interfaces.
inline constexpr size_t kStatsCodeSlots = 128;
// Distinct failing statuses counted apart per shard and direction.
inline constexpr size_t kStatsStatusSlots = 32;
// Latency buckets: bucket 0 counts transactions under 1 µs, bucket i those
// under 2^i µs (and at least 2^(i-1) µs); the last one everything longer
// (2^26 µs is about a minute).
inline constexpr size_t kLatencyBuckets = 28;
// One transaction in this many, per thread, is timed for the histogram: at a
// few microseconds a call, two clock reads on each were a tenth of the
// sender's time, and a sample of one in 16 still fills the histogram within
// a second of traffic.
inline constexpr uint32_t kLatencySampleEvery = 16;

// The bucket of a duration, and the bound that bucket ends below (in µs; the
// last one has none and gives 0).
size_t latencyBucket(uint64_t duration_ns);
uint64_t latencyBucketBoundMicros(size_t bucket);

struct DirectionFigures {
    uint64_t total = 0;
    uint64_t oneway = 0;
    std::map<uint32_t, uint64_t> by_code;  // over every interface
    // By interface (runtime/counted_interfaces.h; 0: unknown or other) and
    // code, in numeric order of both.
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> by_interface;
    uint64_t other_codes = 0;
    std::map<int32_t, uint64_t> failures;  // by status, OK not counted
    uint64_t other_failures = 0;
    std::array<uint64_t, kLatencyBuckets> latency{};
    uint64_t latency_total_ns = 0;
};

struct TransactionFigures {
    DirectionFigures in;
    DirectionFigures out;
};

// Counts one transaction of `interface` (an id of
// runtime/counted_interfaces.h) that has ended with `status`, and its
// duration in the latency figures when it was timed.
void countTransaction(Direction direction, uint32_t code, bool oneway, binder_status_t status,
                      std::optional<uint64_t> duration_ns, uint32_t interface = 0);

// The counts so far, summed over the shards.
TransactionFigures transactionFigures();

}  // namespace hwsched::runtime
