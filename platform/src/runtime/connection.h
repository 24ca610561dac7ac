/*
 * A framed connection: a Channel with a kept receive buffer that yields whole
 * frames, and a send lock so that frames from several threads never
 * interleave.
 *
 * Memory: the receive buffer grows only as a frame's bytes arrive, never past
 * the largest frame the connection may send now (small until its hello is
 * accepted), and only with the bytes of the process's receive budget
 * (receive_budget.h). A connection that cannot have the room, or whose
 * account was closed to make room for others, reads as kRefused or kClosed
 * and gives its buffer back.
 *
 * Threading: readFrame() is called by one thread at a time (the thread that
 * owns the connection for that moment: its caller, or the pool thread that
 * took its readiness event). send() may be called from any thread.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/strong_binder.h"
#include "os/unique_fd.h"
#include "parcel/storage.h"
#include "runtime/channel.h"
#include "runtime/receive_budget.h"
#include "runtime/wire.h"

namespace hwsched::runtime {

enum class ReadResult {
    kFrame,      // a whole frame is in frame()
    kNoFrame,    // (non-blocking read only) no whole frame yet
    kClosed,     // the peer ended the stream, or the channel failed
    kMalformed,  // the bytes broke the protocol; close the connection
    kRefused,    // the frame needs memory the process cannot give it now;
                 // close the connection (the peer may be sound)
};

// How a connection receives.
struct ReceiveOptions {
    // The receive buffer's room at first.
    size_t initial_buffer = 64 * 1024;
    // The largest frame body the peer may send; setMaxFrameBody() changes it.
    uint32_t max_body = wire::kMaxFrameBody;
    // Whether the budget may close this connection to make room for others:
    // true for connections that peers made to us.
    bool closable_for_room = false;
    // The budget its buffer draws on; null: the process's.
    ReceiveBudget* budget = nullptr;
};

class Connection {
  public:
    explicit Connection(std::unique_ptr<Channel> channel, const ReceiveOptions& options = {});

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads until a whole frame is at the front of the buffer. With block,
    // waits for it (kNoFrame never comes back); without, takes what the
    // channel has and returns kNoFrame when that is not a whole frame.
    [[nodiscard]] ReadResult readFrame(bool block);
    // As readFrame(true), but gives up with kNoFrame once the channel's
    // receive timeout passes with no bytes (see setReceiveTimeout()).
    [[nodiscard]] ReadResult awaitFrameBriefly();
    // Bounds awaitFrameBriefly(); 0 or a negative errno (the channel cannot).
    [[nodiscard]] int setReceiveTimeout(std::chrono::microseconds timeout) {
        return channel_->setReceiveTimeout(timeout);
    }

    // The frame found by the last readFrame() that returned kFrame, valid
    // until the next readFrame().
    const uint8_t* frame() const { return buffer_.data() + start_; }
    size_t frameSize() const { return frame_size_; }

    // Hands the storage of the current frame to the caller when nothing
    // follows the frame in the buffer: *storage then ends where the frame
    // ends, and the frame's bytes keep their addresses (views into frame()
    // stay valid, now into *storage). The connection takes fresh storage for
    // its next frame, from the thread's spares when one fits. Returns false,
    // with nothing changed, when bytes of a next frame are buffered already.
    [[nodiscard]] bool takeFrameStorage(parcel::Bytes* storage);

    // Raises (or lowers) the largest frame body the peer may send from the
    // next frame on; called by the reading thread.
    void setMaxFrameBody(uint32_t max_body) { max_body_ = max_body; }
    // The bytes its receive buffer holds now (for tests and diagnostics).
    size_t bufferedCapacity() const { return account_.held(); }

    // True when bytes beyond the current frame have arrived already (the
    // socket will not signal them again).
    bool hasMoreBuffered() const { return end_ - start_ > (have_frame_ ? frame_size_ : 0); }

    // A descriptor that arrived with the bytes, handed to the caller.
    os::UniqueFd takeReceivedFd() { return std::move(received_fd_); }

    // Sends a frame made of iov as one unit, fd attached when not -1.
    [[nodiscard]] int send(const iovec* iov, int count, int fd = -1);

    // Keeps binders alive until the next frame from the peer arrives (or the
    // stream ends). The peer sends nothing more on this connection before it
    // has read what we sent, so then it has resolved every reference in it.
    // Called by the reading thread.
    void holdUntilNextFrame(core::StrongBinder binder) { held_.push_back(std::move(binder)); }

    // True while a frame has begun to arrive but is not whole; the time it
    // began is in partialSince().
    // A new connection counts as having begun a frame (its hello), so that
    // one that never speaks is swept like a stalled one.
    void markAwaitingFrame();
    bool hasPartialFrame() const { return partial_.load(std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point partialSince() const;
    // Starts the stall clock of a partial frame again, for a connection that
    // we stopped reading ourselves: the time it waited was ours, not the
    // peer's.
    void restartStallClock();

    void shutdown() { channel_->shutdown(); }
    int pollFd() const { return channel_->pollFd(); }
    bool waitReadable(int timeout_ms) { return channel_->waitReadable(timeout_ms); }
    const PeerCredentials& credentials() const { return credentials_; }

  private:
    enum class Wait { kNone, kBriefly, kBlock };
    ReadResult read(Wait wait);
    // Drops the consumed frame and compacts the buffer when useful.
    void consume();
    // Gives the buffer storage again after takeFrameStorage() took it.
    [[nodiscard]] bool refill();
    // Makes the buffer's room `size` bytes, within the budget; false (with
    // the buffer as it was) when the budget or the allocator refuses.
    [[nodiscard]] bool resizeBuffer(size_t size);
    // Brings the account to what the buffer holds after it gave room back.
    void settleAccount();
    // Ends receiving for good: the buffer goes back, later reads are kClosed.
    ReadResult fail(ReadResult result);

    std::unique_ptr<Channel> channel_;
    PeerCredentials credentials_;
    // After channel_: the account is closed before the channel goes.
    ReceiveBudget::Account account_;
    uint32_t max_body_;
    bool failed_ = false;
    std::mutex send_mutex_;

    // Receive state, touched only by the reading thread (partial_ and
    // partial_since_ are also read by the stall sweep).
    // Its size is the room to receive into (the bytes past end_ are not
    // initialised); empty once takeFrameStorage() took it, until refill().
    parcel::Bytes buffer_;
    size_t start_ = 0;       // first byte not yet consumed
    size_t end_ = 0;         // one past the last byte received
    size_t frame_size_ = 0;  // size of the frame at start_, once known
    size_t taken_size_ = 0;  // size of the last frame whose storage was taken
    bool have_frame_ = false;
    os::UniqueFd received_fd_;
    std::vector<core::StrongBinder> held_;
    std::atomic<bool> partial_{false};
    std::atomic<int64_t> partial_since_ns_{0};
};

}  // namespace hwsched::runtime
