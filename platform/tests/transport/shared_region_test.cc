/*
 * Checks which descriptors a process accepts as a shared region and how many regions it may map.
 * Refused descriptors are built by hand with one property wrong, while good ones come from
 * SharedRegion::create(). The count of mapped regions belongs to the process, so each test relies
 * on its regions being released when it ends.
 */
#include "transport/shm/shared_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace hwsched::transport::shm {
namespace {

// The size is set before the seals, because a grow or shrink seal would make ftruncate fail.
// Without MFD_ALLOW_SEALING no seal could be added later.
os::UniqueFd memfd(off_t size, int seals) {
    os::UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::ftruncate(fd.get(), size), 0);
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(SharedRegion, AdoptTakesOnlyASealedRegionOfItsSizeAndLayout) {
    constexpr int kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    struct Case {
        // A function rather than a descriptor, so each one is created only when its case runs and
        // adopt() takes it over.
        const char* name;
        std::function<os::UniqueFd()> make;
    };
    const Case refused[] = {
            {"unsealed", [] { return memfd(kRegionSize, 0); }},
            {"may still grow", [] { return memfd(kRegionSize, F_SEAL_SHRINK | F_SEAL_SEAL); }},
            {"may still shrink", [] { return memfd(kRegionSize, F_SEAL_GROW | F_SEAL_SEAL); }},
            {"too small", [] { return memfd(kRegionSize - 4096, kAll); }},
            {"too large", [] { return memfd(kRegionSize + 4096, kAll); }},
            {"sealed but no header", [] { return memfd(kRegionSize, kAll); }},
            {"a pipe",
             [] {
                 int ends[2];
                 EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                 ::close(ends[1]);
                 return os::UniqueFd(ends[0]);
             }},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(SharedRegion::adopt(c.make()).ok()) << c.name;
    }
    os::UniqueFd fd;
    os::Result<SharedRegion> made = SharedRegion::create(&fd);
    ASSERT_TRUE(made.ok());
    // The peer cannot shrink the pages under us (they would fault).
    EXPECT_NE(::ftruncate(fd.get(), 4096), 0);
    EXPECT_TRUE(SharedRegion::adopt(std::move(fd)).ok());
    // The adopted region was a temporary and is already unmapped, so only the one held by made is
    // counted.
    EXPECT_EQ(SharedRegion::mappedCount(), 1u) << "a refused region maps nothing";
}

TEST(SharedRegion, AProcessMapsNoMoreThanItsLimit) {
    std::vector<SharedRegion> regions;
    for (uint32_t i = 0; i < kMaxSharedRegions; ++i) {
        os::UniqueFd fd;
        os::Result<SharedRegion> made = SharedRegion::create(&fd);
        ASSERT_TRUE(made.ok()) << i;
        regions.push_back(made.take());
    }
    os::UniqueFd fd;
    // At the limit create() fails and leaves the caller's descriptor unset.
    EXPECT_EQ(SharedRegion::create(&fd).status(), STATUS_NO_MEMORY);
    EXPECT_FALSE(fd.valid());
    // Destroying one region gives its place back, so the next create() succeeds.
    regions.pop_back();
    EXPECT_TRUE(SharedRegion::create(&fd).ok());
}

}  // namespace
}  // namespace hwsched::transport::shm
