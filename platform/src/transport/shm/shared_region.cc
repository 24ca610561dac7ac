#include "transport/shm/shared_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "os/syscall.h"

namespace hwsched::transport::shm {
namespace {

// The seals a region must carry: no shrinking, no growing (the layout is
// fixed), and no changing the seals.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::atomic<uint32_t> g_mapped{0};

// Counts a region against kMaxSharedRegions; false when there is no room.
bool reserve() {
    uint32_t seen = g_mapped.load(std::memory_order_relaxed);
    do {
        if (seen >= kMaxSharedRegions) return false;
    } while (!g_mapped.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
    return true;
}

// Maps a region, counted against kMaxSharedRegions until unmap().
os::Result<uint8_t*> map(int fd) {
    if (!reserve()) return os::Failure{STATUS_NO_MEMORY};
    void* base = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int error = errno;
        g_mapped.fetch_sub(1, std::memory_order_relaxed);
        return os::Failure{-error};
    }
    return static_cast<uint8_t*>(base);
}

void unmap(uint8_t* base) {
    if (base == nullptr) return;
    ::munmap(base, kRegionSize);
    g_mapped.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

os::Result<SharedRegion> SharedRegion::create(os::UniqueFd* peer_fd) {
    // A process at its limit makes no region (nor a descriptor for one).
    if (g_mapped.load(std::memory_order_relaxed) >= kMaxSharedRegions) {
        return os::Failure{STATUS_NO_MEMORY};
    }
    os::UniqueFd fd(static_cast<int>(os::sysCall(
            [] { return ::memfd_create("hwsched-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING); })));
    if (!fd.valid()) return os::Failure{-errno};
    if (::ftruncate(fd.get(), static_cast<off_t>(kRegionSize)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
        return os::Failure{-errno};
    }
    os::Result<uint8_t*> base = map(fd.get());
    if (!base.ok()) return os::Failure{base.status()};
    SharedRegion region(*base);
    // A fresh memfd reads as zeros: every counter and flag starts at 0.
    RegionHeader& header = region.control()->header;
    header.magic = kRegionMagic;
    header.version = kLayoutVersion;
    header.ring_size = kRingSize;
    *peer_fd = std::move(fd);
    return region;
}

os::Result<SharedRegion> SharedRegion::adopt(os::UniqueFd fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return os::Failure{-errno};
    // The peer's file: a regular one of exactly our size, which it can no
    // longer shrink or grow, whatever it does next.
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kRegionSize)) {
        return os::Failure{STATUS_BAD_VALUE};
    }
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) return os::Failure{STATUS_BAD_VALUE};
    os::Result<uint8_t*> base = map(fd.get());
    if (!base.ok()) return os::Failure{base.status()};
    SharedRegion region(*base);
    fd.reset();
    RegionHeader header{};
    std::memcpy(&header, &region.control()->header, sizeof(header));
    if (header.magic != kRegionMagic || header.version != kLayoutVersion ||
        header.ring_size != kRingSize) {
        return os::Failure{STATUS_BAD_VALUE};
    }
    return region;
}

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
    if (this != &other) {
        unmap(base_);
        base_ = std::exchange(other.base_, nullptr);
    }
    return *this;
}

SharedRegion::~SharedRegion() { unmap(base_); }

uint32_t SharedRegion::mappedCount() { return g_mapped.load(std::memory_order_relaxed); }

}  // namespace hwsched::transport::shm
