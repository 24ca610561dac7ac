#include "parcel/storage.h"

#include <atomic>

namespace hwsched::parcel {
namespace {

// A thread keeps the large storage that its parcels and connections give
// up, and its next ones take it: a call makes and frees a request and a
// reply, and for large payloads a fresh allocation each time costs more than
// the copy (the C library hands large freed blocks back to the kernel, and
// the next call faults the pages in again). Two buffers serve one call: its
// request and its reply, one of which was the connection's receive buffer
// (that takes a spare for its next frame once the call is over).
constexpr size_t kSpareBuffers = 2;

// Set once the thread's spares are destroyed at thread exit: storage given
// up after that (by another thread-local's destructor) is freed.
thread_local bool tSparesGone = false;

// Large spares resting in every thread's slots, against kMaxLargeSpares.
std::atomic<size_t> g_large_spares{0};

bool isLarge(const Bytes& storage) {
    return storage.capacity() > kMaxSpareCapacity;
}

// Takes a place for a large spare; false when the process has its bound.
bool reserveLargePlace() {
    size_t held = g_large_spares.load(std::memory_order_relaxed);
    while (held < kMaxLargeSpares) {
        if (g_large_spares.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void releaseLargePlace(const Bytes& storage) {
    if (isLarge(storage)) g_large_spares.fetch_sub(1, std::memory_order_relaxed);
}

struct Spares {
    Bytes buffers[kSpareBuffers];
    size_t count = 0;
    // See keepSmall(): one for each parcel of a call (its request and its
    // reply), as the thread keeps two parcels.
    Bytes small[kSpareBuffers];
    size_t small_count = 0;
    ~Spares() {
        tSparesGone = true;
        for (size_t i = 0; i < count; ++i) releaseLargePlace(buffers[i]);
    }
};

thread_local Spares tSpares;

}  // namespace

Bytes takeSpare(size_t capacity, size_t at_most) {
    if (tSparesGone) return {};
    size_t best = kSpareBuffers;
    for (size_t i = 0; i < tSpares.count; ++i) {
        const size_t have = tSpares.buffers[i].capacity();
        if (have >= capacity && have <= at_most &&
            (best == kSpareBuffers || have < tSpares.buffers[best].capacity())) {
            best = i;
        }
    }
    if (best == kSpareBuffers) return {};
    Bytes found = std::move(tSpares.buffers[best]);
    releaseLargePlace(found);
    if (best != --tSpares.count) tSpares.buffers[best] = std::move(tSpares.buffers[tSpares.count]);
    return found;
}

void keepSpare(Bytes& storage) {
    if (storage.capacity() < kMinSpareCapacity || storage.capacity() > kMaxLargeSpareCapacity ||
        tSparesGone) {
        return;
    }
    size_t slot = tSpares.count;
    if (slot == kSpareBuffers) {
        // Full: the new storage replaces the smallest spare when it is larger,
        // so that spares too small for the payloads a thread carries now do
        // not keep every larger buffer out (each of those would then go back
        // to the C library and be faulted in again by the next call).
        slot = 0;
        for (size_t i = 1; i < kSpareBuffers; ++i) {
            if (tSpares.buffers[i].capacity() < tSpares.buffers[slot].capacity()) slot = i;
        }
        if (tSpares.buffers[slot].capacity() >= storage.capacity()) return;
        // The replaced spare leaves its place to the new one.
        if (isLarge(storage) && !isLarge(tSpares.buffers[slot]) && !reserveLargePlace()) return;
        if (!isLarge(storage)) releaseLargePlace(tSpares.buffers[slot]);
    } else {
        if (isLarge(storage) && !reserveLargePlace()) return;
        ++tSpares.count;
    }
    storage.clear();
    // The replaced spare, if any, is freed by the caller with storage.
    std::swap(tSpares.buffers[slot], storage);
}

size_t largeSparesHeld() {
    return g_large_spares.load(std::memory_order_relaxed);
}

void keepSmall(Bytes& storage) {
    if (tSparesGone || storage.capacity() == 0 || storage.capacity() >= kMinSpareCapacity ||
        tSpares.small_count == kSpareBuffers) {
        return;
    }
    storage.clear();
    tSpares.small[tSpares.small_count++] = std::move(storage);
    storage = Bytes();
}

Bytes takeSmall() {
    if (tSparesGone || tSpares.small_count == 0) return {};
    Bytes found = std::move(tSpares.small[--tSpares.small_count]);
    tSpares.small[tSpares.small_count] = Bytes();
    return found;
}

}  // namespace hwsched::parcel
