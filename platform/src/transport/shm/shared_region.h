/*
 * The memory one connection's two processes share: a memfd of kRegionSize
 * bytes, sealed so that neither side can shrink or grow it (a shrunk file
 * would make the other side's mapping fault), mapped MAP_SHARED by the two
 * peers only. The connector makes it and passes the descriptor over the
 * connection's socket; the acceptor checks it on arrival. Each side closes
 * the descriptor once mapped: nothing else can reach the pages after that
 * (they are not in the file system, and the descriptor is close-on-exec
 * until then).
 *
 * Memory per process is bounded by kMaxSharedRegions: each region counts
 * while it is mapped, and a side that has as many makes or takes no more
 * (its connection stays on the socket).
 *
 * Threading: a region is immutable once made; its pages are shared with the
 * peer and only reached through the ring ends.
 */
#pragma once

#include <cstdint>

#include "os/result.h"
#include "os/unique_fd.h"
#include "transport/shm/ring_layout.h"

namespace hwsched::transport::shm {

// Regions one process maps at once: 516 KiB each (touched only as used),
// so at most 64.5 MiB of shared memory. Past it a connection stays on the
// socket path, which costs speed, never correctness.
inline constexpr uint32_t kMaxSharedRegions = 128;

class SharedRegion {
  public:
    // A new region, its control page laid out, and a descriptor of it to
    // pass to the peer (*peer_fd).
    static os::Result<SharedRegion> create(os::UniqueFd* peer_fd);
    // Maps a region the peer made, after checking its size, its seals and
    // its header (copied out once). Takes the descriptor and closes it.
    static os::Result<SharedRegion> adopt(os::UniqueFd fd);

    SharedRegion(SharedRegion&& other) noexcept;
    SharedRegion& operator=(SharedRegion&& other) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    ~SharedRegion();

    ControlPage* control() const { return reinterpret_cast<ControlPage*>(base_); }
    uint8_t* ringData(int ring) const {
        return base_ + kRingDataOffset + static_cast<size_t>(ring) * kRingSize;
    }

    // Regions mapped by this process now.
    static uint32_t mappedCount();

  private:
    explicit SharedRegion(uint8_t* base) : base_(base) {}
    uint8_t* base_ = nullptr;
};

}  // namespace hwsched::transport::shm
