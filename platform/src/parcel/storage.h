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
// Larger storage is freed, not kept, so a thread holds at most
// kSpareBuffers times this much; it covers the payloads of common calls.
inline constexpr size_t kMaxSpareCapacity = 256 * 1024;

// Empty storage of at least capacity bytes from this thread's spares (the
// smallest that fits), or empty storage with no capacity when none fits.
[[nodiscard]] Bytes takeSpare(size_t capacity);

// Keeps storage's buffer for this thread's next takeSpare() when its capacity
// is within the spares' bounds and it is larger than a spare it may replace.
// storage is then left with the replaced spare or nothing; otherwise it is
// left as it was. Either way, what it holds is the caller's to free.
void keepSpare(Bytes& storage);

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
