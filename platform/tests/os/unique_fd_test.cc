/*
 * Checks the ownership rules of UniqueFd by asking the kernel whether the raw descriptor number is
 * still open after moves, replacement and release.
 */
#include "os/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace hwsched::os {
namespace {

// F_GETFD changes nothing and fails on a closed number, which makes it a harmless probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesItsDescriptorExactlyOnceAcrossMoves) {
    const int raw = openDevNull();
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(second.valid());
        EXPECT_EQ(third.get(), raw);
        // Two emptied holders exist by now; had either closed the descriptor, third would hold a
        // dead number.
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, MoveAssignmentClosesTheDescriptorItReplaces) {
    const int replaced = openDevNull();
    const int kept = openDevNull();
    UniqueFd holder(replaced);
    // The temporary dies at the end of this statement, so kept stays open only if ownership really
    // moved.
    holder = UniqueFd(kept);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_TRUE(isOpen(kept));
}

TEST(UniqueFd, ReleasedDescriptorIsLeftOpenForTheCaller) {
    const int raw = openDevNull();
    int released;
    {
        UniqueFd holder(raw);
        released = holder.release();
    }
    // With the holder destroyed, closing the number is now up to the test.
    EXPECT_EQ(released, raw);
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

}  // namespace
}  // namespace hwsched::os
