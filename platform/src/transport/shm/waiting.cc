/*
 * Makes the system calls behind the waiting rules of waiting.h: the CPU number for its spin
 * decision, and the futex sleep and wake that follow a spin.
 */
#include "transport/shm/waiting.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace hwsched::transport::shm {

int32_t currentCpu() { return ::sched_getcpu(); }

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
    // Nothing left to wait: the kernel would refuse a negative time.
    if (timeout.count() <= 0) return;
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    // 1500 ms gives tv_sec 1 and tv_nsec 500000000.
    relative.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    // EINTR, EAGAIN (the value changed) and ETIMEDOUT all mean: look again.
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &relative,
                    nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
                    nullptr, 0);
}

}  // namespace hwsched::transport::shm
