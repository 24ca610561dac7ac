#include "runtime/connection.h"

#include <algorithm>
#include <cstring>
#include <new>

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
        // Exactly what is asked: the budget counts what is allocated.
        if (!account_.grow(size - capacity)) return false;
        try {
            buffer_.reserve(size);
        } catch (const std::bad_alloc&) {
            // A peer's frame may not end the process: it fails its connection.
            account_.shrink(size - capacity);
            return false;
        }
        if (buffer_.capacity() > size) {
            // An allocator that rounds up: the account follows it.
            (void)account_.grow(buffer_.capacity() - size);
        }
    }
    buffer_.resize(size);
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

std::chrono::steady_clock::time_point Connection::partialSince() const {
    return std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(partial_since_ns_.load(std::memory_order_relaxed)));
}

void Connection::restartStallClock() {
    partial_since_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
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
    parcel::Bytes spare = parcel::takeSpare(want);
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
            buffer_.resize(kInitialBufferSize);
            buffer_.shrink_to_fit();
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
            if (!resizeBuffer(start_ + room)) return fail(ReadResult::kRefused);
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

int Connection::send(const iovec* iov, int count, int fd) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return channel_->send(iov, count, fd);
}

}  // namespace hwsched::runtime
