#include "transport/shm/ring.h"

#include <algorithm>
#include <cstring>

#include "transport/shm/waiting.h"

namespace hwsched::transport::shm {
namespace {

using Clock = std::chrono::steady_clock;

void copyIn(uint8_t* data, uint32_t position, const void* source, size_t size) {
    const uint32_t index = position & kRingMask;
    const size_t first = std::min<size_t>(size, kRingSize - index);
    std::memcpy(data + index, source, first);
    std::memcpy(data, static_cast<const uint8_t*>(source) + first, size - first);
}

// The bytes may change under us while we copy (a peer that scribbles): they
// are only ever looked at in the private copy.
void copyOut(const uint8_t* data, uint32_t position, void* target, size_t size) {
    const uint32_t index = position & kRingMask;
    const size_t first = std::min<size_t>(size, kRingSize - index);
    std::memcpy(target, data + index, first);
    std::memcpy(static_cast<uint8_t*>(target) + first, data, size - first);
}

// Spins until ready() or the budget passes; true when ready. The clock is
// read every few rounds only: a read costs about as much as a round.
template <typename Ready>
bool spinFor(std::chrono::nanoseconds budget, Ready ready) {
    const auto end = Clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        if (Clock::now() >= end) return ready();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

RingWriter::RingWriter(RingControl* control, uint8_t* data) : control_(control), data_(data) {}

uint32_t RingWriter::whole(size_t left) {
    return static_cast<uint32_t>(std::min<size_t>(left + kRecordHeaderSize, kRingSize + 1));
}

uint32_t RingWriter::needed(size_t left) {
    return static_cast<uint32_t>(std::min<size_t>(left + kRecordHeaderSize, kRingSize / 4));
}

RingVerdict RingWriter::room(uint32_t enough, uint32_t* free) {
    // The head seen last only ever understates the room (the reader's head
    // only moves on): when that room is enough, the reader's line, which it
    // writes at every read, stays in its cache.
    const uint32_t known = kRingSize - (tail_ - head_seen_);
    if (known >= enough) {
        *free = known;
        return RingVerdict::kOk;
    }
    // Acquire (seq_cst, see the header): the reader's copies out of the
    // bytes before head are done.
    const uint32_t head = control_->reader.head.load(std::memory_order_seq_cst);
    const uint32_t used = tail_ - head;
    if (used > kRingSize) return RingVerdict::kBroken;
    head_seen_ = head;
    *free = kRingSize - used;
    return RingVerdict::kOk;
}

bool RingWriter::hasRoomFor(size_t left) {
    uint32_t free = 0;
    return room(whole(left), &free) == RingVerdict::kOk && free >= needed(left);
}

RingVerdict RingWriter::push(const iovec* iov, int count, size_t* offset, size_t total,
                             uint32_t flags) {
    uint32_t free = 0;
    const size_t left = total - *offset;
    if (room(whole(left), &free) != RingVerdict::kOk) return RingVerdict::kBroken;
    if (left == 0 || free < needed(left)) return RingVerdict::kOk;
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(left, free - kRecordHeaderSize));
    const RecordHeader header{chunk, flags};
    copyIn(data_, tail_, &header, sizeof(header));
    uint32_t position = tail_ + kRecordHeaderSize;

    size_t skip = *offset;
    size_t copied = 0;
    for (int i = 0; i < count && copied < chunk; ++i) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        const size_t n = std::min<size_t>(iov[i].iov_len - skip, chunk - copied);
        copyIn(data_, position, static_cast<const uint8_t*>(iov[i].iov_base) + skip, n);
        position += static_cast<uint32_t>(n);
        copied += n;
        skip = 0;
    }
    tail_ = position;
    *offset += chunk;
    control_->writer.writer_cpu.store(currentCpu(), std::memory_order_relaxed);
    // Release (seq_cst, see the header): the record's bytes are in place
    // before the reader can see the tail that covers them.
    control_->writer.tail.store(tail_, std::memory_order_seq_cst);
    return RingVerdict::kOk;
}

uint32_t RingWriter::readerState() const {
    // After our seq_cst tail store (see the header): a reader that decided
    // to sleep has its state visible here, or it sees our tail before it
    // sleeps.
    const uint32_t state = control_->reader.reader_state.load(std::memory_order_seq_cst);
    return state == kReaderAwake || state == kReaderSleeping ? state : kReaderIdle;
}

bool RingWriter::claimWakeByte() {
    // Sequentially consistent with the reader's exchange that clears it: a
    // writer that finds it set knows the reader has yet to clear it and then
    // look at the ring, and so will see this tail.
    return control_->wake.wake_pending.exchange(1, std::memory_order_seq_cst) == 0;
}

void RingWriter::wakeSleepingReader() { futexWake(&control_->writer.tail); }

bool RingWriter::waitForRoom(size_t left, std::chrono::nanoseconds timeout) {
    const uint32_t need = needed(left);
    // A broken head counts as room: the next push reports it.
    // The reader's head as it is now, every time: the sleep below rests on
    // that load (see the header).
    auto enough = [&] {
        uint32_t free = 0;
        return room(kRingSize + 1, &free) != RingVerdict::kOk || free >= need;
    };
    if (enough()) return true;
    const int32_t reader_cpu = control_->reader.reader_cpu.load(std::memory_order_relaxed);
    if (spinHelps(reader_cpu) && spinFor(std::min(timeout, kRoomSpin), enough)) return true;

    // The reader sees the flag, or we see its head (header).
    control_->writer.writer_waiting.store(1, std::memory_order_seq_cst);
    const uint32_t head = control_->reader.head.load(std::memory_order_seq_cst);
    if (!enough()) futexWait(&control_->reader.head, head, timeout);
    control_->writer.writer_waiting.store(0, std::memory_order_relaxed);
    return enough();
}

void RingWriter::interruptWait() { futexWake(&control_->reader.head); }

// ---------------------------------------------------------------------------
// Reader

RingReader::RingReader(RingControl* control, const uint8_t* data)
    : control_(control), data_(data) {}

bool RingReader::hasBytes() const {
    // Acquire (seq_cst, see the header).
    return control_->writer.tail.load(std::memory_order_seq_cst) !=
           head_.load(std::memory_order_relaxed);
}

RingVerdict RingReader::pop(uint8_t* out, size_t capacity, size_t* count, bool* descriptor) {
    *count = 0;
    *descriptor = false;
    // Read once: every decision below is made on this value.
    // Acquire (seq_cst, see the header): the bytes the writer published
    // before it are visible.
    const uint32_t tail = control_->writer.tail.load(std::memory_order_seq_cst);
    uint32_t head = head_.load(std::memory_order_relaxed);
    uint32_t available = tail - head;
    if (available > kRingSize || record_left_ > available) return RingVerdict::kBroken;
    size_t copied = 0;
    while (copied < capacity && available > 0) {
        if (record_left_ == 0) {
            // Whole records only are published: a header is there whole, and
            // so is everything it announces.
            if (available < kRecordHeaderSize) return RingVerdict::kBroken;
            RecordHeader header{};
            copyOut(data_, head, &header, sizeof(header));
            if (header.size == 0 || header.size > available - kRecordHeaderSize ||
                (header.flags & ~kKnownRecordFlags) != 0) {
                return RingVerdict::kBroken;
            }
            if ((header.flags & kRecordDescriptor) != 0) {
                if (copied > 0) break;  // its frame starts the next pop
                *descriptor = true;
            }
            head += kRecordHeaderSize;
            available -= kRecordHeaderSize;
            record_left_ = header.size;
        }
        const size_t n = std::min<size_t>({record_left_, available, capacity - copied});
        copyOut(data_, head, out + copied, n);
        head += static_cast<uint32_t>(n);
        available -= static_cast<uint32_t>(n);
        record_left_ -= static_cast<uint32_t>(n);
        copied += n;
    }
    *count = copied;
    if (head != head_.load(std::memory_order_relaxed)) {
        head_.store(head, std::memory_order_relaxed);
        releaseRoom();
    }
    return RingVerdict::kOk;
}

void RingReader::releaseRoom() {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    control_->reader.reader_cpu.store(currentCpu(), std::memory_order_relaxed);
    // Release (seq_cst, see the header): our copies out are done before the
    // writer may reuse the room. Then a writer that set writer_waiting is
    // seen here, or it sees our head before it sleeps.
    control_->reader.head.store(head, std::memory_order_seq_cst);
    if (control_->writer.writer_waiting.load(std::memory_order_seq_cst) == 0) return;
    const uint32_t used = control_->writer.tail.load(std::memory_order_relaxed) - head;
    if (used <= kRingSize - kRingSize / 4) futexWake(&control_->reader.head);
}

bool RingReader::waitForBytes(std::chrono::nanoseconds timeout, std::chrono::nanoseconds spin) {
    std::atomic<uint32_t>& state = control_->reader.reader_state;
    // Awake from here (if not already): a writer that publishes now needs
    // not wake us, we look below.
    stayAwake();
    if (hasBytes()) return true;
    const int32_t writer_cpu = control_->writer.writer_cpu.load(std::memory_order_relaxed);
    if (spinHelps(writer_cpu) && spinFor(std::min(timeout, spin), [this] { return hasBytes(); })) {
        return true;
    }
    const uint32_t head = head_.load(std::memory_order_relaxed);
    // The writer sees kReaderSleeping, or we see its tail (header).
    state.store(kReaderSleeping, std::memory_order_seq_cst);
    if (!hasBytes()) futexWait(&control_->writer.tail, head, timeout);
    // Awake again: our caller looks at the ring next, and leave()s before it
    // waits anywhere else.
    state.store(kReaderAwake, std::memory_order_relaxed);
    return hasBytes();
}

bool RingReader::spinForBytes(std::chrono::nanoseconds spin) {
    stayAwake();
    if (hasBytes()) return true;
    if (!spinHelps(control_->writer.writer_cpu.load(std::memory_order_relaxed))) return false;
    return spinFor(spin, [this] { return hasBytes(); });
}

bool RingReader::leave() {
    std::atomic<uint32_t>& state = control_->reader.reader_state;
    // A writer sees kReaderIdle (and wakes us through the socket), or this
    // look sees its tail (header).
    state.store(kReaderIdle, std::memory_order_seq_cst);
    if (!hasBytes()) return false;
    stayAwake();
    return true;
}

void RingReader::stayAwake() {
    std::atomic<uint32_t>& state = control_->reader.reader_state;
    // Ours alone to write: a look saves the store (and the cache line) on
    // every read.
    if (state.load(std::memory_order_relaxed) != kReaderAwake) {
        state.store(kReaderAwake, std::memory_order_relaxed);
    }
}

void RingReader::interrupt() { futexWake(&control_->writer.tail); }

}  // namespace hwsched::transport::shm
