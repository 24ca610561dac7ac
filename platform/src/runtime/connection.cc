#include "runtime/connection.h"

#include <algorithm>
#include <cstring>

namespace hwsched::runtime {
namespace {

// Most frames are small; the buffer starts at this size and grows only for a
// frame whose header announces more (within the protocol's limits).
constexpr size_t kInitialBufferSize = 64 * 1024;
// A buffer grown past this gives the room back once its frame is consumed:
// a connection that carries large frames now and then does not keep a
// megabyte, and one that carries medium ones does not reallocate each time.
constexpr size_t kKeptBufferSize = 256 * 1024;
// The most the buffer grows ahead of the bytes that have arrived.
constexpr size_t kGrowthStep = 256 * 1024;

}  // namespace

Connection::Connection(std::unique_ptr<Channel> channel)
    : channel_(std::move(channel)), credentials_(channel_->credentials()) {
    buffer_.resize(kInitialBufferSize);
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
    taken_size_ = frame_size_;
    start_ = end_ = 0;
    have_frame_ = false;
    return true;
}

void Connection::refill() {
    // Room for a frame like the one taken (frames on a connection tend to be
    // alike), within the size a buffer keeps.
    const size_t want = std::clamp(taken_size_, kInitialBufferSize, kKeptBufferSize);
    buffer_ = parcel::takeSpare(want);
    if (buffer_.capacity() < want) buffer_.reserve(want);
    buffer_.resize(buffer_.capacity());
}

void Connection::consume() {
    if (buffer_.empty()) refill();
    if (!have_frame_) return;
    start_ += frame_size_;
    have_frame_ = false;
    if (start_ == end_) {
        start_ = end_ = 0;
        if (buffer_.size() > kKeptBufferSize) {
            buffer_.resize(kInitialBufferSize);
            buffer_.shrink_to_fit();
        }
    }
}

ReadResult Connection::readFrame(bool block) { return read(block ? Wait::kBlock : Wait::kNone); }

ReadResult Connection::awaitFrameBriefly() { return read(Wait::kBriefly); }

ReadResult Connection::read(Wait wait) {
    consume();
    for (;;) {
        wire::FrameHeader header{};
        size_t frame_size = 0;
        const wire::DecodeResult decoded =
                wire::decodeFrameHeader(buffer_.data() + start_, end_ - start_, &header, &frame_size);
        if (decoded == wire::DecodeResult::kMalformed) return ReadResult::kMalformed;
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
        // Grow in steps as the bytes come, so that a peer that announces a
        // large frame and sends little costs little.
        if (buffer_.size() - start_ < frame_size) {
            buffer_.resize(start_ + std::min(frame_size, end_ - start_ + kGrowthStep));
        }

        int fd = -1;
        const ssize_t n = channel_->receive(buffer_.data() + end_, buffer_.size() - end_,
                                            wait != Wait::kNone, &fd);
        if (fd >= 0) {
            if (received_fd_.valid()) {
                os::UniqueFd extra(fd);
                return ReadResult::kMalformed;  // one descriptor per frame at most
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
        if (n <= 0) {
            held_.clear();
            return ReadResult::kClosed;
        }
        if (end_ == start_) markAwaitingFrame();
        end_ += static_cast<size_t>(n);
    }
}

int Connection::send(const iovec* iov, int count, int fd) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return channel_->send(iov, count, fd);
}

}  // namespace hwsched::runtime
