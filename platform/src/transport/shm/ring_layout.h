/*
 * The layout of the memory two processes share for one connection: a control
 * page, then one byte ring per direction. Only offsets and counters live
 * here, never a pointer: each side maps the region at its own address.
 *
 *     offset   size      what
 *     0        128       RegionHeader: magic, layout version, ring size
 *     128      384       RingControl of ring 0 (connector -> acceptor)
 *     512      384       RingControl of ring 1 (acceptor -> connector)
 *     4096     256 KiB   ring 0's bytes
 *     4096 + 256 KiB     ring 1's bytes
 *
 * RingControl is three 128-byte lines, each written by one side only (the
 * wake line aside), so that a side's stores never take the other side's
 * cache line away from it; 128 bytes because some cores fetch lines in
 * pairs:
 *     writer line: tail (bytes ever published, the reader's futex word),
 *                  writer_waiting (the writer sleeps on a full ring),
 *                  writer_cpu (the CPU the writer last published from)
 *     reader line: head (bytes ever consumed, the writer's futex word),
 *                  reader_state (ReaderState: how the reader wants waking),
 *                  reader_cpu (the CPU the reader last consumed from)
 *     wake line:   wake_pending (set by the writer when it sent a wake byte
 *                  over the socket, cleared by the reader before it reads
 *                  the socket)
 *
 * The counters run freely and wrap at 2^32; a byte's place in the ring is
 * its counter modulo kRingSize. The bytes in flight are tail - head, which is
 * never more than kRingSize.
 *
 * Records: the writer appends records, each an 8-byte RecordHeader (u32
 * size, u32 flags) followed by size bytes, and publishes whole records only.
 * A frame of the connection travels as one record, or as several in order
 * when it is larger than the room the ring has. kRecordDescriptor marks a
 * record whose first bytes begin a frame that carries a descriptor: the
 * descriptor was sent over the socket (with one 'D' byte) before the record
 * was published.
 *
 * Everything the peer can write is read once into private memory and checked
 * before use: a counter against the ring's size, a record size against the
 * bytes published, the flags against the known ones.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hwsched::transport::shm {

inline constexpr uint32_t kRegionMagic = 0x4d534857;  // "WHSM"
inline constexpr uint32_t kLayoutVersion = 1;

// 256 KiB per direction: a 64 KiB frame goes through whole with room for the
// next one behind it, and a 1 MiB frame in a few parts (measured: a larger
// ring did not make 1 MiB calls faster, the copies are the cost). Two rings
// and the control page are 516 KiB per connection, touched only as used.
inline constexpr uint32_t kRingSize = 256 * 1024;
static_assert((kRingSize & (kRingSize - 1)) == 0, "the ring's size is a power of two");
inline constexpr uint32_t kRingMask = kRingSize - 1;

inline constexpr size_t kCacheLine = 128;
inline constexpr size_t kControlPageSize = 4096;

enum ReaderState : uint32_t {
    // Not in a blocking read (it may watch the socket in an event loop):
    // wake it with a byte over the socket.
    kReaderIdle = 0,
    // Awake: spinning on the tail, or reading on, and it looks at the ring
    // again before it sleeps anywhere (on the futex by kReaderSleeping, on
    // the socket only after it has stored kReaderIdle): it needs no waking.
    kReaderAwake = 1,
    // Asleep on the tail's futex: wake it with FUTEX_WAKE.
    kReaderSleeping = 2,
};

struct RecordHeader {
    uint32_t size;
    uint32_t flags;
};
static_assert(sizeof(RecordHeader) == 8);
inline constexpr uint32_t kRecordHeaderSize = sizeof(RecordHeader);
inline constexpr uint32_t kRecordDescriptor = 1u << 0;
inline constexpr uint32_t kKnownRecordFlags = kRecordDescriptor;

// The bytes on the socket beside the rings.
inline constexpr uint8_t kWakeByte = 'W';
inline constexpr uint8_t kDescriptorByte = 'D';

struct alignas(kCacheLine) WriterLine {
    std::atomic<uint32_t> tail;
    std::atomic<uint32_t> writer_waiting;
    std::atomic<int32_t> writer_cpu;
};

struct alignas(kCacheLine) ReaderLine {
    std::atomic<uint32_t> head;
    std::atomic<uint32_t> reader_state;
    std::atomic<int32_t> reader_cpu;
};

struct alignas(kCacheLine) WakeLine {
    std::atomic<uint32_t> wake_pending;
};

struct RingControl {
    WriterLine writer;
    ReaderLine reader;
    WakeLine wake;
};

struct alignas(kCacheLine) RegionHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t ring_size;
};

struct ControlPage {
    RegionHeader header;
    RingControl rings[2];
};

inline constexpr size_t kRingDataOffset = kControlPageSize;
inline constexpr size_t kRegionSize = kControlPageSize + 2 * size_t{kRingSize};

// Which ring a side writes: the connector writes ring 0 and reads ring 1.
inline constexpr int kConnectorToAcceptor = 0;
inline constexpr int kAcceptorToConnector = 1;

// The futex words must be plain 32-bit words that both processes may change
// under each other: lock-free atomics of the word's size are.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<int32_t>) == 4);
static_assert(offsetof(WriterLine, tail) == 0);
static_assert(offsetof(ReaderLine, head) == 0);
static_assert(sizeof(WriterLine) == kCacheLine && sizeof(ReaderLine) == kCacheLine &&
              sizeof(WakeLine) == kCacheLine);
static_assert(sizeof(RingControl) == 3 * kCacheLine);
static_assert(offsetof(ControlPage, rings) == 128);
static_assert(offsetof(ControlPage, rings) + sizeof(RingControl) == 512);
static_assert(sizeof(ControlPage) == 896);
static_assert(sizeof(ControlPage) <= kControlPageSize);

}  // namespace hwsched::transport::shm
