/*
 * Holds one process-wide bound as an atomic millisecond count, read and replaced without a mutex.
 */
#include "runtime/answer_bound.h"

#include <atomic>

#include "runtime/limits.h"

namespace hwsched::runtime {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_bound{kHelloReplyTimeout.count()};

}  // namespace

std::chrono::milliseconds helloAnswerBound() {
    return std::chrono::milliseconds(g_bound.load(std::memory_order_relaxed));
}

void setHelloAnswerBound(std::chrono::milliseconds bound) {
    // Relaxed order is enough, as the count publishes no other data.
    g_bound.store(bound.count(), std::memory_order_relaxed);
}

}  // namespace hwsched::runtime
