/*
 * Gives each thread one lasting shard, so unlock_shared() finds the mutex lock_shared() took; the
 * ninth thread shares the first's.
 */
#include "runtime/read_mostly_mutex.h"

#include <atomic>

namespace hwsched::runtime {

size_t ReadMostlyMutex::ownShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

}  // namespace hwsched::runtime
