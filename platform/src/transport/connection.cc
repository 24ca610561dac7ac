#include "transport/connection.h"

#include <android/binder_status.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>

#include "os/coarse_clock.h"
#include "transport/limits.h"
#include "transport/out_of_memory.h"

namespace hwsched::runtime {
namespace {

// Most frames are small; a buffer given room again starts at this size and
// grows only for a frame whose header announces more (within the limits).
constexpr size_t kInitialBufferSize = 64 * 1024;
// A buffer grown past this gives the room back once its frame is consumed:
// a connection that carries large frames now and then does not keep a
// megabyte, and one that carries medium ones does not reallocate each time.
constexpr size_t kKeptBufferSize = 256 * 1024;
// A frame larger than the buffer gets room for this much of it at first,
// then twice what has arrived at each step: a peer that announces a large
// frame and sends little makes us hold little, and one that sends it all
// costs a handful of copies.
constexpr size_t kFirstGrowth = 64 * 1024;

// What a queued chunk costs beyond its bytes (its record and its allocation),
// counted against the bounds with them.
constexpr size_t kChunkOverhead = 128;
// A posted frame joins the queued chunk before it while that is smaller.
constexpr size_t kJoinBelow = 64 * 1024;

// A post whose channel took only part of a frame, and left at least this
// much, sends the rest itself, waiting for room up to kPostSendWait, instead
// of copying it into the queue for the Flusher: a large reply's caller is
// reading it, and the copy, its fresh pages and the hand-over to the loop's
// thread at each socket-full cost a 1 MiB reply more than the wait (measured
// on the socket path, against the raw socket of the same run: 1.3x with the
// wait, 2.0x without). Smaller rests queue at once: their copy is cheap, and
// a sender that serves others never waits for them.
constexpr size_t kSendOnFrom = 64 * 1024;
// How long such a post waits, at most, for the peer to take its frame before
// the rest goes to the queue after all: a peer that reads takes a megabyte
// in well under a millisecond, and one that does not costs the sending
// thread (a pool thread, or the loop) no more than this.
constexpr std::chrono::milliseconds kPostSendWait{2};

// Bytes queued to send on every connection of the process, against
// kMaxQueuedSendBytesTotal.
std::atomic<size_t> g_queued_send_bytes{0};

size_t totalOf(const iovec* iov, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return total;
}

// Drops the first n bytes of parts[0..*count).
void advance(std::array<iovec, Connection::kMaxParts>* parts, int* count, size_t n) {
    int first = 0;
    while (first < *count && n >= (*parts)[first].iov_len) n -= (*parts)[first++].iov_len;
    std::move(parts->begin() + first, parts->begin() + *count, parts->begin());
    *count -= first;
    if (*count > 0) {
        (*parts)[0].iov_base = static_cast<uint8_t*>((*parts)[0].iov_base) + n;
        (*parts)[0].iov_len -= n;
    }
}

}  // namespace

Connection::Connection(std::unique_ptr<Channel> channel, const ReceiveOptions& options)
    : channel_(std::move(channel)),
      credentials_(channel_->credentials()),
      account_(options.budget != nullptr ? *options.budget : ReceiveBudget::process(),
               options.closable_for_room ? channel_.get() : nullptr),
      max_body_(options.max_body) {
    // Without room the first read fails the connection, as a budget refusal.
    (void)resizeBuffer(options.initial_buffer);
}

bool Connection::resizeBuffer(size_t size) {
    const size_t capacity = buffer_.capacity();
    if (size > capacity) {
        // What is allocated (large sizes rounded so that a spare of one frame
        // fits the next of nearly its size): the budget counts it.
        const size_t allocate = parcel::storageCapacityFor(size);
        if (!account_.grow(allocate - capacity)) return false;
        // A peer's frame may not end the process: it fails its connection.
        if (!orEndOnNoMemory([&] { buffer_.reserve(allocate); return true; },
                             [] { return false; })) {
            account_.shrink(allocate - capacity);
            return false;
        }
        if (buffer_.capacity() > allocate) {
            // An allocator that rounds up: the account follows it.
            (void)account_.grow(buffer_.capacity() - allocate);
        }
    }
    buffer_.resize(size);
    return true;
}

bool Connection::growBuffer(size_t size, size_t whole) {
    // A spare of the thread's first: large storage from the C library is
    // fresh pages, each faulted in as the bytes land, and growing by steps
    // copies what has arrived at each. A spare is taken only when it is at
    // most twice what the whole frame needs, so that the bytes held stay
    // near what the frame's header announced (and its account pays for
    // them). The bytes buffered before start_ are consumed: they do not move.
    // One that holds the whole frame, so that later steps need no other.
    parcel::Bytes spare =
            parcel::takeSpare(whole - start_, parcel::storageCapacityFor(2 * (whole - start_)));
    if (spare.capacity() == 0) return resizeBuffer(size);
    if (!account_.grow(spare.capacity())) {
        // The budget cannot give the whole spare: the step alone may fit.
        parcel::keepSpare(spare);
        return resizeBuffer(size);
    }
    // The room asked for, not the spare's capacity: a read never goes past
    // the frame that is arriving, so that a descriptor sent with the next
    // frame's first bytes is not taken with this one's. Later steps grow
    // within the capacity.
    spare.resize(size - start_);
    std::memcpy(spare.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buffer_.swap(spare);
    // The smaller buffer goes to the spares (or is freed with spare).
    parcel::keepSpare(spare);
    settleAccount();
    return true;
}

void Connection::settleAccount() {
    if (account_.held() > buffer_.capacity()) account_.shrink(account_.held() - buffer_.capacity());
}

ReadResult Connection::fail(ReadResult result) {
    failed_ = true;
    have_frame_ = false;
    start_ = end_ = 0;
    held_.clear();
    parcel::Bytes().swap(buffer_);
    settleAccount();
    return result;
}

Connection::~Connection() {
    if (flusher_ != nullptr) flusher_->forget(*this);
    std::lock_guard<std::mutex> lock(send_mutex_);
    releaseQueuedLocked();
}

size_t Connection::queuedSendBytesTotal() {
    return g_queued_send_bytes.load(std::memory_order_relaxed);
}

void Connection::releaseQueuedLocked() {
    g_queued_send_bytes.fetch_sub(queued_bytes_, std::memory_order_relaxed);
    queued_bytes_ = 0;
    queue_.clear();
}

void Connection::cutLocked(bool stalled) {
    if (!cut_) {
        cut_ = true;
        cut_for_stall_ = stalled;
        channel_->shutdown();
    }
    releaseQueuedLocked();
    turn_.notify_all();
}

void Connection::cut() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    cutLocked(false);
}

bool Connection::cutForStall() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return cut_for_stall_;
}

Connection::Sent Connection::sendQueuedLocked(const Outgoing* until) {
    while (!queue_.empty()) {
        Outgoing& front = queue_.front();
        iovec rest{front.owned.data() + front.sent, front.owned.size() - front.sent};
        const bool owned = front.count == 0;
        const ssize_t n = owned ? channel_->trySend(&rest, 1, front.fd)
                                : channel_->trySend(front.parts.data(), front.count, front.fd);
        if (n == -EAGAIN) return Sent::kFull;
        if (n < 0) {
            cutLocked(false);
            return Sent::kCut;
        }
        front.fd = -1;
        front.own_fd.reset();  // the channel has its own reference now
        if (owned) {
            front.sent += static_cast<size_t>(n);
            if (front.sent < front.owned.size()) return Sent::kFull;  // taken in part
        } else {
            advance(&front.parts, &front.count, static_cast<size_t>(n));
            if (front.count > 0) return Sent::kFull;
        }
        const bool last = &front == until;
        g_queued_send_bytes.fetch_sub(front.charged, std::memory_order_relaxed);
        queued_bytes_ -= front.charged;
        queue_.pop_front();
        front_since_ = std::chrono::steady_clock::now();
        if (last) return Sent::kUpTo;
    }
    return Sent::kAll;
}

int Connection::sendDirectLocked(const iovec* iov, int count, int fd, size_t total,
                                 size_t* taken) {
    const ssize_t n = channel_->trySend(iov, count, fd);
    if (n == static_cast<ssize_t>(total)) return 0;
    if (n < 0 && n != -EAGAIN) {
        cutLocked(false);
        return static_cast<int>(n);
    }
    *taken = n > 0 ? static_cast<size_t>(n) : 0;
    return 1;
}

int Connection::post(const iovec* iov, int count, int fd) {
    if (flusher_ == nullptr) return sendWithin(iov, count, fd, kSendStallTimeout);
    const size_t total = totalOf(iov, count);
    size_t taken = 0;
    std::unique_lock<std::mutex> lock(send_mutex_);
    if (cut_) return -EPIPE;
    if (queue_.empty() && !busy_) {
        if (const int sent = sendDirectLocked(iov, count, fd, total, &taken); sent <= 0) {
            return sent;
        }
        if (total - taken >= kSendOnFrom) {
            return sendOwnLocked(lock, iov, count, fd, taken,
                                 std::chrono::steady_clock::now() + kPostSendWait, Overdue::kQueue);
        }
    }
    bool ask = false;
    if (const int queued = queueLocked(iov, count, fd, taken, &ask); queued < 0) return queued;
    lock.unlock();
    if (ask) flusher_->flushWhenWritable(*this);
    return 0;
}

int Connection::queueLocked(const iovec* iov, int count, int fd, size_t taken, bool* ask) {
    const size_t total = totalOf(iov, count);
    // The rest waits in the queue, copied: the caller's buffers are its
    // own again when this returns. Small frames without a descriptor
    // join the small frame before them, so that many of them (releases)
    // cost a few chunks, not one each.
    const size_t rest = total - taken;
    const bool join = !queue_.empty() && queue_.back().count == 0 &&
                      queue_.back().owned.size() < kJoinBelow && (fd < 0 || taken > 0);
    const size_t charge = rest + (join ? 0 : kChunkOverhead);
    if (!chargeLocked(charge)) return -ENOBUFS;
    Outgoing& out = join ? queue_.back() : queue_.emplace_back();
    out.charged += charge;
    size_t at = out.owned.size();
    out.owned.resize(at + rest);
    size_t skip = taken;
    for (int i = 0; i < count; ++i) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        std::memcpy(out.owned.data() + at, static_cast<const uint8_t*>(iov[i].iov_base) + skip,
                    iov[i].iov_len - skip);
        at += iov[i].iov_len - skip;
        skip = 0;
    }
    if (taken == 0 && fd >= 0) {
        if (const int kept = keepFdLocked(&out, fd); kept < 0) return kept;
    }
    if (queue_.size() == 1) front_since_ = std::chrono::steady_clock::now();
    // A sendWithin() thread that sends the queue hands the rest over
    // when it is done.
    if (busy_ || flush_requested_) return 0;
    flush_requested_ = true;
    *ask = true;
    return 0;
}

bool Connection::chargeLocked(size_t charge) {
    const bool over = queued_bytes_ + charge > kMaxQueuedSendBytes;
    if (over || g_queued_send_bytes.fetch_add(charge, std::memory_order_relaxed) + charge >
                        kMaxQueuedSendBytesTotal) {
        if (!over) g_queued_send_bytes.fetch_sub(charge, std::memory_order_relaxed);
        cutLocked(false);
        return false;
    }
    queued_bytes_ += charge;
    return true;
}

int Connection::keepFdLocked(Outgoing* out, int fd) {
    out->own_fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!out->own_fd.valid()) {
        const int error = -errno;
        cutLocked(false);
        return error;
    }
    out->fd = out->own_fd.get();
    return 0;
}

int Connection::keepRestLocked(Outgoing* own) {
    size_t rest = 0;
    for (int i = 0; i < own->count; ++i) rest += own->parts[i].iov_len;
    const size_t charge = rest + kChunkOverhead;
    if (!chargeLocked(charge)) return -ENOBUFS;
    own->charged = charge;
    own->owned.resize(rest);
    size_t at = 0;
    for (int i = 0; i < own->count; ++i) {
        std::memcpy(own->owned.data() + at, own->parts[i].iov_base, own->parts[i].iov_len);
        at += own->parts[i].iov_len;
    }
    own->count = 0;
    own->sent = 0;
    if (own->fd >= 0) return keepFdLocked(own, own->fd);
    return 0;
}

int Connection::sendWithin(const iovec* iov, int count, int fd, std::chrono::milliseconds bound) {
    // Read only once the send must wait: the common send is taken whole at
    // once. The bound then counts from the first wait, a few instructions on.
    std::optional<std::chrono::steady_clock::time_point> deadline_at;
    auto deadline = [&] {
        if (!deadline_at) deadline_at = std::chrono::steady_clock::now() + bound;
        return *deadline_at;
    };
    const size_t total = totalOf(iov, count);
    std::unique_lock<std::mutex> lock(send_mutex_);
    // Another thread that sends the queue itself goes first; it is bounded
    // too, and its end or cut wakes this one.
    if ((busy_ && !cut_) && !turn_.wait_until(lock, deadline(), [&] { return !busy_ || cut_; })) {
        cutLocked(true);
        return STATUS_TIMED_OUT;
    }
    if (cut_) return -EPIPE;
    size_t taken = 0;
    if (queue_.empty()) {
        if (const int sent = sendDirectLocked(iov, count, fd, total, &taken); sent <= 0) {
            return sent;
        }
    }
    return sendOwnLocked(lock, iov, count, fd, taken, deadline(), Overdue::kCut);
}

int Connection::sendOwnLocked(std::unique_lock<std::mutex>& lock, const iovec* iov, int count,
                              int fd, size_t taken, std::chrono::steady_clock::time_point deadline,
                              Overdue overdue) {
    // Behind what is queued, or the rest of it: sent from the caller's own
    // buffers by this thread, which waits for room without the lock. Posts
    // meanwhile queue behind it.
    Outgoing& own = queue_.emplace_back();
    std::copy(iov, iov + count, own.parts.begin());
    own.count = count;
    advance(&own.parts, &own.count, taken);
    own.fd = taken == 0 ? fd : -1;
    if (queue_.size() == 1) front_since_ = std::chrono::steady_clock::now();
    Outgoing* mine = &own;
    busy_ = true;
    int result = 0;
    for (;;) {
        const Sent sent = sendQueuedLocked(mine);
        if (sent == Sent::kCut) {
            result = -EPIPE;
            break;
        }
        if (sent != Sent::kFull) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        bool room = false;
        if (left.count() > 0) {
            lock.unlock();
            room = channel_->waitWritable(static_cast<int>(left.count()));
            lock.lock();
        }
        // Cut meanwhile (the queue, with this frame, is gone).
        if (cut_) {
            result = cut_for_stall_ ? STATUS_TIMED_OUT : -EPIPE;
            break;
        }
        if (!room) {
            if (overdue == Overdue::kQueue) {
                // A post: the rest is copied, and the Flusher sends it.
                result = keepRestLocked(mine);
                break;
            }
            cutLocked(true);
            result = STATUS_TIMED_OUT;
            break;
        }
    }
    busy_ = false;
    turn_.notify_all();
    const bool hand_over = !cut_ && !queue_.empty() && flusher_ != nullptr && !flush_requested_;
    if (hand_over) flush_requested_ = true;
    lock.unlock();
    if (hand_over) flusher_->flushWhenWritable(*this);
    return result;
}

Connection::Flush Connection::flush() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (cut_) return Flush::kCut;
    // A sendWithin() thread sends the queue now; it asks again after, for
    // what is left then.
    if (busy_) {
        flush_requested_ = false;
        return Flush::kDrained;
    }
    switch (sendQueuedLocked(nullptr)) {
        case Sent::kFull:
            return Flush::kMore;
        case Sent::kCut:
            return Flush::kCut;
        case Sent::kAll:
        case Sent::kUpTo:
            break;
    }
    flush_requested_ = false;
    return Flush::kDrained;
}

bool Connection::cutIfStalled(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration bound) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (cut_ || queue_.empty() || now - front_since_ <= bound) return false;
    cutLocked(true);
    return true;
}

std::chrono::steady_clock::time_point Connection::partialSince() const {
    return std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(partial_since_ns_.load(std::memory_order_relaxed)));
}

void Connection::restartStallClock() {
    // Stamped at every frame that leaves bytes behind it, and read only
    // against kStalledFrameTimeout (seconds): the coarse clock does, at a
    // sixth of the cost.
    partial_since_ns_.store(os::coarseNow().time_since_epoch().count(),
                            std::memory_order_relaxed);
}

void Connection::markAwaitingFrame() {
    restartStallClock();
    partial_.store(true, std::memory_order_relaxed);
}

bool Connection::takeFrameStorage(parcel::Bytes* storage) {
    if (!have_frame_ || start_ + frame_size_ != end_) return false;
    buffer_.resize(end_);
    *storage = std::move(buffer_);
    buffer_ = parcel::Bytes();
    settleAccount();  // the storage is the parcel's now
    taken_size_ = frame_size_;
    start_ = end_ = 0;
    have_frame_ = false;
    return true;
}

bool Connection::refill() {
    // Room for a frame like the one taken (frames on a connection tend to be
    // alike), within the size a buffer keeps.
    const size_t want = std::min(std::clamp(taken_size_, kInitialBufferSize, kKeptBufferSize),
                                 wire::kFrameHeaderSize + size_t{max_body_});
    parcel::Bytes spare = parcel::takeSpare(want, kKeptBufferSize);
    if (spare.capacity() > 0) {
        if (!account_.grow(spare.capacity())) {
            parcel::keepSpare(spare);
            return false;
        }
        buffer_ = std::move(spare);
        buffer_.resize(buffer_.capacity());
        return true;
    }
    return resizeBuffer(want);
}

void Connection::consume() {
    if (!have_frame_) return;
    start_ += frame_size_;
    have_frame_ = false;
    if (start_ == end_) {
        start_ = end_ = 0;
        if (buffer_.size() > kKeptBufferSize) {
            // To the thread's spares (its next large frame or parcel takes
            // it), and refill() gives this connection a kept size again.
            parcel::Bytes large;
            large.swap(buffer_);
            parcel::keepSpare(large);
            settleAccount();
        }
    }
}

ReadResult Connection::readFrame(bool block) { return read(block ? Wait::kBlock : Wait::kNone); }

ReadResult Connection::awaitFrameBriefly() { return read(Wait::kBriefly); }

ReadResult Connection::read(Wait wait) {
    if (failed_) return ReadResult::kClosed;
    consume();
    if (buffer_.empty() && !refill()) return fail(ReadResult::kRefused);
    for (;;) {
        // Closed by the budget to make room: the stream's end follows.
        if (account_.closed()) return fail(ReadResult::kClosed);
        wire::FrameHeader header{};
        size_t frame_size = 0;
        const wire::DecodeResult decoded =
                wire::decodeFrameHeader(buffer_.data() + start_, end_ - start_, &header, &frame_size);
        if (decoded == wire::DecodeResult::kMalformed ||
            frame_size - wire::kFrameHeaderSize > max_body_) {
            return fail(ReadResult::kMalformed);
        }
        if (decoded == wire::DecodeResult::kFrame) {
            held_.clear();
            frame_size_ = frame_size;
            have_frame_ = true;
            const bool more = start_ + frame_size_ < end_;
            if (more) restartStallClock();
            partial_.store(more, std::memory_order_relaxed);
            return ReadResult::kFrame;
        }
        // Make room: what we have moves to the front when the frame would not
        // fit behind it (its size the decoder bounded).
        if (start_ > 0 && buffer_.size() - start_ < frame_size) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // Grow as the bytes come (see kFirstGrowth), within the budget.
        if (buffer_.size() - start_ < frame_size && buffer_.size() == end_) {
            const size_t have = end_ - start_;
            const size_t room = std::min(frame_size, std::max(kFirstGrowth, 2 * have));
            if (!growBuffer(start_ + room, start_ + frame_size)) return fail(ReadResult::kRefused);
        }

        int fd = -1;
        const ssize_t n = channel_->receive(buffer_.data() + end_, buffer_.size() - end_,
                                            wait != Wait::kNone, &fd);
        if (fd >= 0) {
            if (received_fd_.valid()) {
                os::UniqueFd extra(fd);
                return fail(ReadResult::kMalformed);  // one descriptor per frame at most
            }
            received_fd_.reset(fd);
        }
        if (n == -EAGAIN) {
            // A frame that has begun: its writer sends the rest as soon as
            // it has room, which this read just made, so a channel that can
            // spin for it does, rather than leave the rest to a wake-up.
            if (wait != Wait::kBlock && end_ > start_ && channel_->spinForRestOfFrame()) continue;
            if (wait != Wait::kBlock) return ReadResult::kNoFrame;
            // The channel's receive timeout passed: a full wait goes on
            // without one, so a long wait does not wake at every bound.
            (void)channel_->waitReadable(-1);
            continue;
        }
        if (n <= 0) return fail(ReadResult::kClosed);
        if (end_ == start_) markAwaitingFrame();
        end_ += static_cast<size_t>(n);
    }
}

void Connection::replaceChannel(
        const std::function<std::unique_ptr<Channel>(std::unique_ptr<Channel>)>& make) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    channel_ = make(std::move(channel_));
    account_.retarget(channel_.get());
    end_ = have_frame_ ? start_ + frame_size_ : start_;
    received_fd_.reset();
}

}  // namespace hwsched::runtime
