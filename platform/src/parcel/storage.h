/*
 * Byte storage for parcel data and for the frames a connection receives, and
 * the thread's kept spares of it.
 *
 * A received frame's storage may become the data of the parcel made from it
 * (no copy), and the connection then takes a spare for its next frames; the
 * parcel's storage comes back to the spares when it is freed. One type serves
 * both so that storage moves between them as it is.
 *
 * The parcel layer makes no OS calls.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace hwsched::parcel {

// Leaves the bytes that a resize adds uninitialised. Every user of Bytes
// writes what it grows by (a copy, a receive) before anything reads it, and
// zero-filling 64 KiB first costs as much as copying it. Growth with a value
// (resize(n, 0), insert(pos, n, 0)) still fills.
template <typename T>
class UninitializedAllocator : public std::allocator<T> {
  public:
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() noexcept = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Storage below this capacity comes from the C library's per-thread caches
// as fast as from a spare, so it is not kept.
inline constexpr size_t kMinSpareCapacity = 4096;
// Spares up to this size are kept by any thread: they cover the payloads of
// common calls, and a thread holds at most two of them.
inline constexpr size_t kMaxSpareCapacity = 256 * 1024;
// Larger spares, up to the largest frame a transaction makes (1 MiB of
// parcel and its header, with room for an object table), are kept too: the
// C library hands blocks this large back to the kernel when they are freed,
// and faulting a fresh megabyte in again cost a 1 MiB round trip more than
// its copies (measured: about 2 ms of its 3.8). They are bounded for the
// process, not per thread: at most kMaxLargeSpares rest in spares at once
// (16 MiB at most, about 8 MiB for 1 MiB calls), and a buffer given up past
// that is freed.
inline constexpr size_t kMaxLargeSpareCapacity = 2 * 1024 * 1024;
inline constexpr size_t kMaxLargeSpares = 8;

// The capacity to allocate for large storage of size bytes: above
// kMaxSpareCapacity rounded up to kLargeCapacityStep, so that frames and
// parcels of nearly one size (a request and its reply) fit each other's
// spares instead of missing them by a few bytes.
inline constexpr size_t kLargeCapacityStep = 64 * 1024;
constexpr size_t storageCapacityFor(size_t size) {
    if (size <= kMaxSpareCapacity) return size;
    return (size + kLargeCapacityStep - 1) / kLargeCapacityStep * kLargeCapacityStep;
}

// Empty storage of at least capacity bytes and at most at_most from this
// thread's spares (the smallest that fits), or empty storage with no
// capacity when none fits.
[[nodiscard]] Bytes takeSpare(size_t capacity, size_t at_most = kMaxLargeSpareCapacity);

// Keeps storage's buffer for this thread's next takeSpare() when its capacity
// is within the spares' bounds (a large one only while the process keeps
// fewer than kMaxLargeSpares) and it is larger than a spare it may replace.
// storage is then left with the replaced spare or nothing; otherwise it is
// left as it was. Either way, what it holds is the caller's to free.
void keepSpare(Bytes& storage);

// The large spares that rest in all threads' spares now.
[[nodiscard]] size_t largeSparesHeld();

// A parcel that moves to large storage (a received frame's, or a spare it
// grows into) gives up its own small storage (below kMinSpareCapacity); the
// thread keeps two such buffers, one for each parcel of a call, for its next
// parcels that would otherwise start with none, so that a large call costs
// the next small one no allocation. keepSmall() leaves storage empty, or as
// it was when the thread keeps two already (the caller's to free);
// takeSmall() returns a kept buffer, emptied, or none.
void keepSmall(Bytes& storage);
[[nodiscard]] Bytes takeSmall();

}  // namespace hwsched::parcel
