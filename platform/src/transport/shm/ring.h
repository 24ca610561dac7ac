/*
 * The two ends of one byte ring in shared memory (ring_layout.h). Exactly one
 * RingWriter and one RingReader use a ring, each in its own process: the
 * types are single-producer and single-consumer, and neither may be shared
 * by two threads at once (the connection's send lock and its one reading
 * thread see to that).
 *
 * Each end keeps its own counter privately (the writer its tail, the reader
 * its head) and only publishes it; the counter the peer publishes is read
 * once per operation and checked. A check that fails means the peer broke
 * the protocol (or scribbled over the page): the operation reports kBroken
 * and the connection ends. Nothing the peer writes can make an end read or
 * write outside the ring, or trust a byte before it is in private memory.
 *
 * Memory ordering, the same on x86-64 and 64-bit Arm. The counters and the
 * flags of the wait protocol are stored and loaded sequentially consistent;
 * everything else is relaxed. (Stand-alone fences would do the same, but the
 * thread sanitizer does not model them, and a seq_cst load costs no more
 * than an acquire one on either architecture: a plain load on x86-64, LDAR
 * on Arm; a seq_cst store is XCHG on x86-64 and STLR on Arm.)
 *   - Bytes before counters: the writer copies a record's bytes, then
 *     stores the tail; a reader that loads that tail sees every byte before
 *     it (the store releases, the load acquires). The same for the reader's
 *     copies out and the head it stores, which the writer loads before it
 *     overwrites room.
 *   - No lost wake-up (Dekker's pattern): the sleeper stores "I sleep" (the
 *     reader's state, kReaderSleeping before the futex or kReaderIdle before
 *     it waits on the socket; the writer's writer_waiting), then loads the other's
 *     counter and sleeps only if it is unchanged; the other side stores its
 *     counter, then loads the flag. All four are seq_cst, so they fall in one
 *     total order in which one store comes first: either the sleeper sees
 *     the new counter and does not sleep, or the other side sees the flag
 *     and wakes it. With release stores and acquire loads alone both sides
 *     could miss each other (a store may pass a later load: the store
 *     buffer on x86-64, and on Arm STLR then a plain LDR). On Arm, STLR
 *     followed by LDAR is never reordered, which is what seq_cst compiles
 *     to there.
 *   - The futex re-checks the word in the kernel: a wake between our last
 *     look and the sleep makes FUTEX_WAIT return at once.
 *   - kReaderAwake is stored relaxed: a writer that sees it wakes nobody,
 *     which is sound because the reader stores one of the two sleeping
 *     states (seq_cst) and looks again before it sleeps anywhere; a writer
 *     that still sees an older state only pays for a wake-up nobody needs.
 * Emulation under qemu runs this code but proves nothing about ordering:
 * the argument above is what holds it.
 */
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/shm/ring_layout.h"

namespace hwsched::transport::shm {

enum class RingVerdict {
    kOk,
    kBroken,  // the peer's counter or a record broke the layout's rules
};

class RingWriter {
  public:
    RingWriter(RingControl* control, uint8_t* data);

    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    // Appends one record holding the next bytes of iov[0..count), from
    // *offset on (of total bytes in all), as many as the room allows, and
    // publishes it; *offset moves past them. flags go on the record. Takes
    // nothing (and *offset stays) while the room is below the smaller of
    // what is left plus a header and a quarter of the ring: a frame is cut
    // into few large parts, never into slivers. kBroken when the reader's
    // head is not a position the ring can have.
    [[nodiscard]] RingVerdict push(const iovec* iov, int count, size_t* offset, size_t total,
                                   uint32_t flags);

    // Whether a push of `left` more bytes would take some now.
    [[nodiscard]] bool hasRoomFor(size_t left);

    // After a push: how the reader wants to be woken (a ReaderState; any
    // other value the peer wrote is taken as kReaderIdle, the one that
    // costs the peer a socket byte, never us a hang).
    [[nodiscard]] uint32_t readerState() const;
    // Claims the wake line's pending mark; true when this writer must send
    // the wake byte (no earlier one is still unread).
    [[nodiscard]] bool claimWakeByte();
    void wakeSleepingReader();

    // Waits, at most timeout, for the room a push of `left` more bytes needs:
    // spins while the reader last ran on another CPU, then sleeps on the
    // head. True when the room is there.
    [[nodiscard]] bool waitForRoom(size_t left, std::chrono::nanoseconds timeout);
    // Wakes this writer's own sleep in waitForRoom() (from another thread).
    void interruptWait();

  private:
    // The free room, or kBroken: from the head seen last when that leaves
    // at least `enough` bytes, else from the reader's head now.
    RingVerdict room(uint32_t enough, uint32_t* free);
    // The room a record of left more bytes takes whole (more than the ring
    // when it cannot fit).
    static uint32_t whole(size_t left);
    static uint32_t needed(size_t left);

    RingControl* control_;
    uint8_t* data_;
    uint32_t tail_ = 0;  // ours; the shared copy is only published
    uint32_t head_seen_ = 0;  // the reader's head when we last read it (checked then)
};

class RingReader {
  public:
    RingReader(RingControl* control, const uint8_t* data);

    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Copies up to capacity published bytes into out (private memory) and
    // releases their room to the writer. *count is what was copied (0: the
    // ring is empty). *descriptor is set when the first bytes copied begin a
    // record marked kRecordDescriptor; such a record's bytes are never
    // joined behind bytes of an earlier one, so the descriptor stays with
    // the frame it came for.
    [[nodiscard]] RingVerdict pop(uint8_t* out, size_t capacity, size_t* count, bool* descriptor);

    // Whether bytes are published that pop() has not taken. Safe from any
    // thread (it reads the shared words only).
    bool hasBytes() const;

    // Waits, at most timeout, for published bytes: spins up to spin while
    // the writer last published from another CPU, then sleeps on the tail
    // with the state kReaderSleeping. Leaves the state at kReaderAwake: the
    // reader reads on, and a writer needs to wake it no other way until it
    // leaves(). True when bytes are there.
    [[nodiscard]] bool waitForBytes(std::chrono::nanoseconds timeout,
                                    std::chrono::nanoseconds spin);

    // Spins up to spin while the writer last published from another CPU,
    // never sleeping. True when bytes are there. The reader is awake after
    // it either way: it leave()s before it waits on the socket.
    [[nodiscard]] bool spinForBytes(std::chrono::nanoseconds spin);

    // Before the reader waits anywhere but in waitForBytes() (an event
    // loop on the socket): stores kReaderIdle, so that a writer from here
    // wakes it through the socket, then looks at the ring. True when bytes
    // are there already (a writer may have seen the reader awake and not
    // woken it); the state is then kReaderAwake again.
    [[nodiscard]] bool leave();
    // The reader reads on (it took bytes, or will look before it sleeps):
    // writers need not wake it.
    void stayAwake();

    // Wakes this reader's own sleep (from another thread of this process,
    // to end a wait early).
    void interrupt();

  private:
    // Tells a writer that waits for room when a quarter of the ring is free
    // (waking it for every record halved the throughput of large frames).
    void releaseRoom();

    RingControl* control_;
    const uint8_t* data_;
    // Ours; the shared copy is only published. Atomic (relaxed) only so
    // that hasBytes() may look from another thread.
    std::atomic<uint32_t> head_{0};
    uint32_t record_left_ = 0;  // bytes of the current record not yet copied
};

}  // namespace hwsched::transport::shm
