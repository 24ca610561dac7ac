/*
 * A reader-writer lock for tables read on every transaction and changed
 * rarely: a reader locks only its own thread's shard (a mutex on a cache line
 * of its own), so pool threads reading at once neither wait for each other
 * nor pass a line between cores; a writer locks every shard, in order.
 *
 * Meets the standard's SharedMutex requirements (lock, unlock, lock_shared,
 * unlock_shared), so std::lock_guard / std::shared_lock take it. A thread
 * unlocks the shard it locked, which is always its own.
 *
 * Threading: every method is safe from any thread. Not recursive.
 */
#pragma once

#include <cstddef>
#include <mutex>

namespace hwsched::runtime {

class ReadMostlyMutex {
  public:
    // Threads share a shard only when more of them read than there are
    // shards; eight covers a pool on the hosts this runs on while a writer
    // still pays only eight uncontended locks.
    static constexpr size_t kShards = 8;

    void lock() {
        for (Shard& shard : shards_) shard.mutex.lock();
    }
    void unlock() {
        for (size_t i = kShards; i-- > 0;) shards_[i].mutex.unlock();
    }
    void lock_shared() { shards_[ownShard()].mutex.lock(); }
    void unlock_shared() { shards_[ownShard()].mutex.unlock(); }

  private:
    struct alignas(64) Shard {
        std::mutex mutex;
    };

    // The calling thread's shard, handed out in turn on its first read.
    static size_t ownShard();

    Shard shards_[kShards];
};

}  // namespace hwsched::runtime
