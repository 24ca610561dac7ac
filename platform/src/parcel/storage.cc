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
// (that takes a spare for its next frame once the call is over). Two of each
// size class, below.
constexpr size_t kSpareBuffers = 2;

// Set once the thread's spares are destroyed at thread exit: storage given
// up after that (by another thread-local's destructor) is freed.
thread_local bool tSparesGone = false;

// Large spares resting in every thread's shelves, against kMaxLargeSpares.
std::atomic<size_t> g_large_spares{0};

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

// kSpareBuffers spares of one size class. Large storage has a shelf of its
// own, so that a thread whose calls mix sizes keeps both: when they shared
// two slots, the buffers of 16 KiB calls pushed the megabyte ones out and
// every 1 MiB call faulted a fresh megabyte in again (five times slower).
struct Shelf {
    Bytes buffers[kSpareBuffers];
    size_t count = 0;

    // The smallest spare within [capacity, at_most], or none.
    Bytes take(size_t capacity, size_t at_most) {
        size_t best = kSpareBuffers;
        for (size_t i = 0; i < count; ++i) {
            const size_t have = buffers[i].capacity();
            if (have >= capacity && have <= at_most &&
                (best == kSpareBuffers || have < buffers[best].capacity())) {
                best = i;
            }
        }
        if (best == kSpareBuffers) return {};
        Bytes found = std::move(buffers[best]);
        if (best != --count) buffers[best] = std::move(buffers[count]);
        return found;
    }

    // Keeps storage, in a free slot when reserve() allows one more, or in
    // place of the smallest spare when it is larger: spares too small for
    // the payloads a thread carries now do not keep every larger buffer out.
    // storage is left with the replaced spare or nothing; false (storage as
    // it was) when it is not kept.
    template <typename Reserve>
    bool keep(Bytes& storage, Reserve reserve) {
        size_t slot = count;
        if (slot == kSpareBuffers) {
            slot = 0;
            for (size_t i = 1; i < kSpareBuffers; ++i) {
                if (buffers[i].capacity() < buffers[slot].capacity()) slot = i;
            }
            if (buffers[slot].capacity() >= storage.capacity()) return false;
        } else {
            if (!reserve()) return false;
            ++count;
        }
        storage.clear();
        std::swap(buffers[slot], storage);
        return true;
    }
};

struct Spares {
    Shelf medium;  // up to kMaxSpareCapacity
    Shelf large;   // up to kMaxLargeSpareCapacity, with a place each
    // See keepSmall(): one for each parcel of a call (its request and its
    // reply), as the thread keeps two parcels.
    Bytes small[kSpareBuffers];
    size_t small_count = 0;
    ~Spares() {
        tSparesGone = true;
        g_large_spares.fetch_sub(large.count, std::memory_order_relaxed);
    }
};

thread_local Spares tSpares;

}  // namespace

Bytes takeSpare(size_t capacity, size_t at_most) {
    if (tSparesGone) return {};
    if (capacity <= kMaxSpareCapacity) {
        Bytes found = tSpares.medium.take(capacity, at_most);
        if (found.capacity() > 0) return found;
    }
    if (at_most <= kMaxSpareCapacity) return {};
    Bytes found = tSpares.large.take(capacity, at_most);
    if (found.capacity() > 0) g_large_spares.fetch_sub(1, std::memory_order_relaxed);
    return found;
}

void keepSpare(Bytes& storage) {
    if (storage.capacity() < kMinSpareCapacity || storage.capacity() > kMaxLargeSpareCapacity ||
        tSparesGone) {
        return;
    }
    // The replaced spare, if any, is freed by the caller with storage.
    if (storage.capacity() <= kMaxSpareCapacity) {
        (void)tSpares.medium.keep(storage, [] { return true; });
    } else {
        (void)tSpares.large.keep(storage, reserveLargePlace);
    }
}

size_t largeSparesHeld() { return g_large_spares.load(std::memory_order_relaxed); }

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
