/*
 * Checks that sysCall repeats a call interrupted by a signal, passes a good result through and
 * turns a failure into a negative status.
 */
#include "os/syscall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace hwsched::os {
namespace {

TEST(SysCall, RetriesWhileTheCallIsInterrupted) {
    int calls = 0;
    const ssize_t result = sysCall([&]() -> ssize_t {
        // Calls 1 to 3 are interrupted and call 4 succeeds, so a count of 4 shows it neither gave
        // up early nor called again.
        if (++calls < 4) {
            errno = EINTR;
            return -1;
        }
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(calls, 4);
}

TEST(SysCall, TurnsErrnoIntoItsNegativeStatus) {
    char byte;
    EXPECT_EQ(sysCall([&] { return ::read(-1, &byte, 1); }), -EBADF);
    EXPECT_EQ(sysCall([] { return ::open("/nonexistent/hwsched", O_RDONLY | O_CLOEXEC); }), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(statusOf(sysCall([] { return ::open("/nonexistent/hwsched", O_RDONLY | O_CLOEXEC); })), -ENOENT);
}

TEST(SysCall, FailureWithoutErrnoIsStillAFailure) {
    const int result = sysCall([] {
        // Negating an errno of 0 would give 0, which reads as success.
        errno = 0;
        return -1;
    });
    EXPECT_EQ(result, STATUS_UNKNOWN_ERROR);
}

}  // namespace
}  // namespace hwsched::os
