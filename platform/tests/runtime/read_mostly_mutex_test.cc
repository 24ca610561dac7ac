// The export table's lock: a writer shuts out the readers of every shard.
#include "runtime/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace hwsched::runtime {
namespace {

// One reader more than there are shards, so that every shard has a reader:
// a writer that left one shard unlocked lets its reader see the pair torn
// (and TSan sees the race).
TEST(ReadMostlyMutexTest, WriterExcludesReadersOfEveryShard) {
    ReadMostlyMutex mutex;
    uint64_t first = 0;
    uint64_t second = 0;
    std::atomic<bool> torn{false};
    constexpr int kWrites = 20000;
    constexpr int kReads = 20000;

    std::vector<std::thread> readers;
    for (size_t r = 0; r <= ReadMostlyMutex::kShards; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                std::shared_lock<ReadMostlyMutex> lock(mutex);
                if (first != second) torn = true;
            }
        });
    }
    for (int i = 0; i < kWrites; ++i) {
        std::lock_guard<ReadMostlyMutex> lock(mutex);
        ++first;
        std::this_thread::yield();
        ++second;
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(first, static_cast<uint64_t>(kWrites));
}

}  // namespace
}  // namespace hwsched::runtime
