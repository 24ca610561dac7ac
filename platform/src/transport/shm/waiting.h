/*
 * How a side of a ring waits for its peer: a bounded spin while the peer runs
 * on another CPU, then a sleep on a futex word in the shared page.
 *
 * The spin and its rule were measured on this project's virtual machines (a
 * two-process ping-pong over these rings beside a Unix-socket one, same
 * runs): with a spin, a 32-byte round trip took 0.3 us; without one the
 * sleep and the wake-up cost 27-30 us of CPU per call, no faster than the
 * socket. With both processes on one CPU a spin only delays the peer that
 * must run to answer (a 10 us spin there made a round trip 29 us against
 * 6 us without), hence the rule: spin only while the peer last published
 * from another CPU. The process's affinity mask is no guide to that (a
 * process pinned to one CPU does not know where its peer runs).
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hwsched::transport::shm {

// How long a waiting side spins before it sleeps, by what it waits for.
//
// A caller waiting for its reply: long enough to cover the service's work
// on a payload up to 64 KiB (its round trip is tens of microseconds), so
// that the reply is taken without a sleep and a wake-up; the spin is the
// caller's CPU, spent only while a reply is due.
inline constexpr std::chrono::nanoseconds kReplySpin = std::chrono::microseconds(50);
// A service thread waiting for its caller's next request (the pool's kept
// connection): a caller in a loop is back within a few microseconds, and
// every service that is called now and then pays this after each call.
inline constexpr std::chrono::nanoseconds kNextRequestSpin = std::chrono::microseconds(5);
// After a large reply, the caller's next request comes only once it has
// copied the reply out and read it, and made and copied in its next request:
// some passes over the payload at a few GB/s. The wait for it spins longer
// by this much for each KiB of the last reply, up to kReplySpin in all, so
// that a caller looping on 64 KiB calls is met spinning instead of with a
// sleep and a wake-up through the socket. Measured at 64 KiB, four runs
// each: 17-20 us a round trip and a few hundred context switches per 30000
// calls with it; 12-29 us (most near 28) and up to one switch per call with
// the bare 5 us. Small replies add nothing.
inline constexpr std::chrono::nanoseconds kNextRequestSpinPerKiB{500};
inline std::chrono::nanoseconds nextRequestSpin(size_t last_reply_bytes) {
    const auto extra = kNextRequestSpinPerKiB * static_cast<int64_t>(last_reply_bytes / 1024);
    return std::min<std::chrono::nanoseconds>(kNextRequestSpin + extra, kReplySpin);
}
// A reader that has the first parts of a frame larger than the ring: the
// writer publishes the next part as soon as the reader has freed a quarter
// of the ring, a copy of 64 KiB or less. Without this spin the pool thread
// that read a part went back to its poll, and each later part woke it
// through the socket. Measured at 1 MiB, three runs each: 360-440 us a
// round trip with it, 440-530 us without.
inline constexpr std::chrono::nanoseconds kRestOfFrameSpin = std::chrono::microseconds(50);
// A writer waiting for room in a full ring: the reader is copying out, a
// quarter of the ring (64 KiB) at a time.
inline constexpr std::chrono::nanoseconds kRoomSpin = std::chrono::microseconds(50);

// A sleep on a futex ends at least this often, to look at the socket for the
// peer's death (a process that dies while we sleep never wakes us). It keeps
// the cost of an idle wait to a wake-up every 100 ms, and the time to notice
// a death within it.
inline constexpr std::chrono::milliseconds kLivenessPeriod{100};

// The CPU this thread runs on now (-1 when unknown).
int32_t currentCpu();

// Whether to spin for a peer that last published from peer_cpu.
inline bool spinHelps(int32_t peer_cpu) {
    const int32_t mine = currentCpu();
    return mine >= 0 && peer_cpu >= 0 && peer_cpu != mine;
}

// One step of a spin: tells the core that this is a busy wait (it yields the
// core's resources to a sibling hyper-thread).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Sleeps while *word holds expected, for at most timeout; a wake on word, a
// signal, a changed value or the timeout ends it. The word is in memory
// shared between processes (no private futex).
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout);
// Wakes every sleeper on word (at most one is expected; waking all keeps a
// stray sleeper from taking the wake-up meant for the reader).
void futexWake(std::atomic<uint32_t>* word);

}  // namespace hwsched::transport::shm
