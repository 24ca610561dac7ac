#include "runtime/stats.h"

namespace hwsched::runtime {
namespace {

// Threads share a shard only when more of them count than there are shards;
// eight covers a pool on the hosts this runs on.
constexpr size_t kShards = 8;

// Counts per key in a fixed open-addressed table. A key's slot is claimed
// once with a compare-and-swap and never given up, so a reader that sees a
// key sees the slot that key counts in. Keys are stored plus one: 0 marks a
// free slot.
template <size_t N>
struct KeyedCounts {
    std::atomic<uint64_t> keys[N];
    std::atomic<uint64_t> counts[N];
    std::atomic<uint64_t> other;

    void add(uint64_t key) {
        const uint64_t stored = key + 1;
        const size_t home = static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 32) % N;
        for (size_t probe = 0; probe < N; ++probe) {
            const size_t slot = (home + probe) % N;
            uint64_t seen = keys[slot].load(std::memory_order_relaxed);
            // A failed exchange leaves in seen the key another thread stored.
            if (seen == 0 &&
                keys[slot].compare_exchange_strong(seen, stored, std::memory_order_relaxed)) {
                seen = stored;
            }
            if (seen == stored) {
                counts[slot].fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        other.fetch_add(1, std::memory_order_relaxed);
    }

    template <typename Key>
    void sumInto(std::map<Key, uint64_t>* out, uint64_t* out_other) const {
        for (size_t slot = 0; slot < N; ++slot) {
            const uint64_t stored = keys[slot].load(std::memory_order_relaxed);
            if (stored == 0) continue;
            const uint64_t count = counts[slot].load(std::memory_order_relaxed);
            if (count != 0) (*out)[static_cast<Key>(static_cast<uint32_t>(stored - 1))] += count;
        }
        *out_other += other.load(std::memory_order_relaxed);
    }

    // Keys of interface << 32 | code, into both maps.
    void sumCodesInto(DirectionFigures* out) const {
        for (size_t slot = 0; slot < N; ++slot) {
            const uint64_t stored = keys[slot].load(std::memory_order_relaxed);
            if (stored == 0) continue;
            const uint64_t count = counts[slot].load(std::memory_order_relaxed);
            if (count == 0) continue;
            const uint64_t key = stored - 1;
            const auto code = static_cast<uint32_t>(key);
            out->by_code[code] += count;
            out->by_interface[{static_cast<uint32_t>(key >> 32), code}] += count;
        }
        out->other_codes += other.load(std::memory_order_relaxed);
    }
};

struct DirectionCounts {
    std::atomic<uint64_t> total;
    std::atomic<uint64_t> oneway;
    std::atomic<uint64_t> latency_total_ns;
    std::atomic<uint64_t> latency[kLatencyBuckets];
    KeyedCounts<kStatsCodeSlots> codes;
    KeyedCounts<kStatsStatusSlots> failures;
};

struct alignas(64) Shard {
    DirectionCounts in;
    DirectionCounts out;
};

// Zero-initialised before any code runs (static storage of atomics), so the
// first transaction needs no initialisation guard; never destroyed in effect
// (nothing to release).
Shard g_shards[kShards];
std::atomic<size_t> g_next_shard{0};

Shard& ownShard() {
    thread_local Shard* shard =
            &g_shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards];
    return *shard;
}

void sumInto(const DirectionCounts& counts, DirectionFigures* out) {
    out->total += counts.total.load(std::memory_order_relaxed);
    out->oneway += counts.oneway.load(std::memory_order_relaxed);
    out->latency_total_ns += counts.latency_total_ns.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kLatencyBuckets; ++i) {
        out->latency[i] += counts.latency[i].load(std::memory_order_relaxed);
    }
    counts.codes.sumCodesInto(out);
    counts.failures.sumInto(&out->failures, &out->other_failures);
}

}  // namespace

size_t latencyBucket(uint64_t duration_ns) {
    const uint64_t micros = duration_ns / 1000;
    size_t bucket = 0;
    // The number of bits of the whole microseconds: 0 for < 1 µs, i for
    // [2^(i-1), 2^i).
    for (uint64_t rest = micros; rest != 0 && bucket < kLatencyBuckets - 1; rest >>= 1) ++bucket;
    return bucket;
}

uint64_t latencyBucketBoundMicros(size_t bucket) {
    return bucket + 1 < kLatencyBuckets ? uint64_t{1} << bucket : 0;
}

void countTransaction(Direction direction, uint32_t code, bool oneway, binder_status_t status,
                      std::optional<uint64_t> duration_ns, uint32_t interface) {
    Shard& shard = ownShard();
    DirectionCounts& counts = direction == Direction::kIn ? shard.in : shard.out;
    counts.total.fetch_add(1, std::memory_order_relaxed);
    if (oneway) counts.oneway.fetch_add(1, std::memory_order_relaxed);
    if (duration_ns) {
        counts.latency_total_ns.fetch_add(*duration_ns, std::memory_order_relaxed);
        counts.latency[latencyBucket(*duration_ns)].fetch_add(1, std::memory_order_relaxed);
    }
    counts.codes.add(uint64_t{interface} << 32 | code);
    if (status != STATUS_OK) counts.failures.add(static_cast<uint32_t>(status));
}

TransactionFigures transactionFigures() {
    TransactionFigures figures;
    for (const Shard& shard : g_shards) {
        sumInto(shard.in, &figures.in);
        sumInto(shard.out, &figures.out);
    }
    return figures;
}

}  // namespace hwsched::runtime
