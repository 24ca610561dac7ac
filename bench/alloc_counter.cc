// The malloc family of the benchmark executable: each call forwards to the C
// library's allocator and, while counting is on, adds one to a process-wide
// count. Defined in the executable only; the libraries under test are not
// changed.
#include "alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace hwsched::bench {
namespace {

// One count per stripe, each on a cache line of its own, and each thread on
// one stripe: a server's pool threads count without bouncing a shared line
// between cores, which would tax ours (it allocates) and not the raw floor
// (it does not).
constexpr int kStripes = 64;
struct alignas(64) Stripe {
    std::atomic<uint64_t> count{0};
};
Stripe stripes[kStripes];
std::atomic<int> next_stripe{0};
// Constant-initialised, so that reading it allocates nothing.
thread_local int stripe = -1;

std::atomic<bool> counting{false};

inline void Count() {
    if (!counting.load(std::memory_order_relaxed)) return;
    if (stripe < 0) stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    stripes[stripe].count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void EnableAllocationCounting(bool enabled) {
    counting.store(enabled, std::memory_order_relaxed);
}

uint64_t AllocationCount() {
    uint64_t total = 0;
    for (const Stripe& s : stripes) total += s.count.load(std::memory_order_relaxed);
    return total;
}

}  // namespace hwsched::bench

using hwsched::bench::Count;

extern "C" {

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
    Count();
    return __libc_realloc(ptr, size);
}

void free(void* ptr) {
    __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    Count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
