/*
 * A framed connection: a Channel with a kept receive buffer that yields whole
 * frames, and an outgoing queue so that frames from several threads never
 * interleave and no sender waits on a peer that does not read.
 *
 * Sending. The choice here is a queue per connection, not a blocking send
 * with a timeout: a thread that serves others (a pool thread replying, the
 * loop, a thread dropping a proxy) must not wait on one peer at all, and a
 * send lock held across such a wait would stall every other sender on the
 * connection too. So:
 *   - post() never waits long. When nothing is queued it is one
 *     non-blocking send (the common case: the channel takes the frame
 *     whole). A large rest that the channel did not take is sent by the
 *     poster itself for a couple of milliseconds at most (its peer is mostly
 *     reading a reply); what is left then, and any smaller rest, is copied
 *     into the queue, within kMaxQueuedSendBytes per connection and
 *     kMaxQueuedSendBytesTotal for the process, and the Flusher sends it
 *     when the channel has room.
 *   - sendWithin() is for a thread that waits for the peer anyway (its own
 *     two-way call, a one-way that must feel back-pressure, a hello): it
 *     sends from the caller's own buffers, behind what is queued, and waits
 *     for room itself, up to its bound.
 *   - A frame the peer has not taken within kSendStallTimeout (the sweep
 *     calls cutIfStalled()), a queue past its bound, or a failed send cuts
 *     the connection: it is shut down, and its readers see the end.
 * Frames stay whole on the stream: once a frame has begun, the rest of it
 * goes before any other byte.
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
 * took its readiness event). post(), sendWithin(), flush() and
 * cutIfStalled() may be called from any thread; the send lock is held only
 * around sends that do not wait.
 */
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "os/unique_fd.h"
#include "parcel/storage.h"
#include "transport/channel.h"
#include "transport/held.h"
#include "transport/receive_budget.h"
#include "wire/wire.h"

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

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Sends a connection's queued frames when its channel has room, and
    // forgets the connection when it goes. Set by the runtime on every
    // connection it makes; without one, post() waits like sendWithin().
    class Flusher {
      public:
        virtual ~Flusher() = default;
        // The connection has queued bytes: call flush() once the channel
        // has room. Called with no lock of the connection held.
        virtual void flushWhenWritable(Connection& connection) = 0;
        // Called from the destructor, while the channel is still open.
        virtual void forget(Connection& connection) = 0;
    };
    enum class Flush {
        kDrained,  // nothing is left to send
        kMore,     // the channel is full again: flush once it has room
        kCut,      // the connection is cut
    };

    explicit Connection(std::unique_ptr<Channel> channel, const ReceiveOptions& options = {});
    ~Connection();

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
    // socket will not signal them again), or wait in the channel where its
    // descriptor will not signal them. Called by the reading thread.
    bool hasMoreBuffered() {
        return end_ - start_ > (have_frame_ ? frame_size_ : 0) || channel_->hasUnsignalled();
    }

    // A descriptor that arrived with the bytes, handed to the caller.
    os::UniqueFd takeReceivedFd() { return std::move(received_fd_); }

    // The most pieces a frame is sent from.
    static constexpr int kMaxParts = 3;

    // Sends a frame made of iov[0..count), fd attached when not -1 (the
    // connection does not take it), waiting briefly at most (see above). 0 once
    // the frame is sent or queued, else a negative errno and the
    // connection is cut.
    [[nodiscard]] int post(const iovec* iov, int count, int fd = -1);
    // Sends a frame, waiting up to bound for the peer to take it and what
    // was queued before it. 0, or a negative errno (STATUS_TIMED_OUT when
    // the bound passed) and the connection is cut.
    [[nodiscard]] int sendWithin(const iovec* iov, int count, int fd,
                                 std::chrono::milliseconds bound);
    // Sends queued frames as far as the channel takes them (the Flusher,
    // once the channel has room).
    Flush flush();
    // Cuts the connection when the oldest frame it has queued has waited
    // longer than bound for the peer to take it; true when it did.
    bool cutIfStalled(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration bound);
    // Cuts the connection now: queued frames go, the channel is shut down.
    void cut();
    // True once a peer that did not take our frames in time cost the
    // connection (rather than its end, or a failed send).
    bool cutForStall() const;
    void setFlusher(Flusher* flusher) { flusher_ = flusher; }

    // Keeps references alive until the next frame from the peer arrives (or
    // the stream ends). The peer sends nothing more on this connection before
    // it has read what we sent, so then it has resolved every reference in
    // it. What they refer to is the layer above's (the runtime holds binders
    // here). Called by the reading thread.
    void holdUntilNextFrame(Held held) { held_.push_back(std::move(held)); }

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

    // Moves the connection onto a channel made from its current one (the
    // handshake's choice of transport). Bytes buffered beyond the current
    // frame, and a descriptor that came with them, are dropped: they came on
    // the old stream after the frame that ended its use. Called by the
    // reading thread before any other thread uses the connection.
    void replaceChannel(
            const std::function<std::unique_ptr<Channel>(std::unique_ptr<Channel>)>& make);

    // See Channel::spinForBytes(); called by the reading thread.
    bool spinForFrame() { return channel_->spinForBytes(); }

    void shutdown() { channel_->shutdown(); }
    // The bytes queued to send now, on every connection of the process.
    static size_t queuedSendBytesTotal();
    int pollFd() const { return channel_->pollFd(); }
    bool pollFdSignalsRoom() const { return channel_->pollFdSignalsRoom(); }
    // Waits (at most timeout_ms) for the channel to have room to send.
    bool waitWritable(int timeout_ms) { return channel_->waitWritable(timeout_ms); }
    bool waitReadable(int timeout_ms) { return channel_->waitReadable(timeout_ms); }
    const PeerCredentials& credentials() const { return credentials_; }
    // The connector's side of the hello (Channel::startAttesting): before
    // the hello leaves, and once its reply is read; only while the
    // connection is its maker's alone.
    [[nodiscard]] int startAttesting() { return channel_->startAttesting(); }
    // The acceptor's key of its peer, read again where the channel could not
    // (out of descriptors); only before the connection is shared.
    void setProcessKey(uint64_t key) { credentials_.key = key; }
    [[nodiscard]] int adoptAttested() {
        const int adopted = channel_->adoptAttested();
        if (adopted == 0) credentials_ = channel_->credentials();
        return adopted;
    }
    const char* transport() const { return channel_->transport(); }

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
    // As resizeBuffer() for a frame that ends at `whole` (both sizes count
    // from the buffer's front) and whose first bytes have arrived, into a
    // spare of the thread's when one fits; the frame's bytes then move to
    // the spare's front.
    [[nodiscard]] bool growBuffer(size_t size, size_t whole);
    // Brings the account to what the buffer holds after it gave room back.
    void settleAccount();
    // Ends receiving for good: the buffer goes back, later reads are kClosed.
    ReadResult fail(ReadResult result);

    // A frame, or its rest, waiting to be sent.
    // Posted frames are owned (copied, count 0); a sendWithin() frame is
    // borrowed (parts point into its sender's buffers, which wait with it).
    struct Outgoing {
        parcel::Bytes owned;         // posted frames' bytes, one or more whole
        size_t sent = 0;             // of owned, taken by the channel
        std::array<iovec, kMaxParts> parts{};  // borrowed: what is left to send
        int count = 0;
        int fd = -1;          // goes with the first byte; -1 once sent
        os::UniqueFd own_fd;  // a posted frame's descriptor (a duplicate)
        size_t charged = 0;   // counted against the bounds
    };
    // The fast path, with nothing queued: one send of the whole frame. 0
    // when it went whole; 1 with the count taken in *taken when the rest
    // must wait; a negative errno when the connection is cut. With
    // send_mutex_ held.
    int sendDirectLocked(const iovec* iov, int count, int fd, size_t total, size_t* taken);
    // What a sender whose bound passes does: cuts the connection
    // (sendWithin()), or copies the rest into the queue (post()).
    enum class Overdue { kCut, kQueue };
    // Sends the frame (taken bytes of it sent already) from the caller's
    // buffers behind what is queued, waiting for room up to deadline, with
    // lock (send_mutex_) held and released while it waits.
    int sendOwnLocked(std::unique_lock<std::mutex>& lock, const iovec* iov, int count, int fd,
                      size_t taken, std::chrono::steady_clock::time_point deadline,
                      Overdue overdue);
    // Copies the frame, but its first taken bytes, into the queue; sets *ask
    // when the Flusher is to be asked (after the lock is released). 0 or a
    // negative errno (the connection is cut).
    int queueLocked(const iovec* iov, int count, int fd, size_t taken, bool* ask);
    // Copies what is left of a borrowed frame into its own bytes.
    int keepRestLocked(Outgoing* own);
    // Counts charge against the bounds; false (the connection is cut) past one.
    bool chargeLocked(size_t charge);
    // Keeps a duplicate of fd for a queued frame.
    int keepFdLocked(Outgoing* out, int fd);
    enum class Sent { kAll, kUpTo, kFull, kCut };
    // Sends from the front of the queue until it is empty or until `until`
    // has gone (kUpTo); kFull when the channel takes no more now. With
    // send_mutex_ held.
    Sent sendQueuedLocked(const Outgoing* until);
    // Cuts the connection: the queue goes, the channel is shut down. With
    // send_mutex_ held.
    void cutLocked(bool stalled);
    void releaseQueuedLocked();

    std::unique_ptr<Channel> channel_;
    PeerCredentials credentials_;
    // After channel_: the account is closed before the channel goes.
    ReceiveBudget::Account account_;
    uint32_t max_body_;
    bool failed_ = false;
    Flusher* flusher_ = nullptr;

    // Send state, guarded by send_mutex_. The queue's elements stay where
    // they are while others are added behind them or the front goes.
    mutable std::mutex send_mutex_;
    std::condition_variable turn_;  // busy_ ended, or the connection was cut
    std::deque<Outgoing> queue_;
    size_t queued_bytes_ = 0;  // owned bytes, against the bounds
    std::chrono::steady_clock::time_point front_since_;  // when the front frame began waiting
    bool busy_ = false;             // a sendWithin() thread sends the queue
    bool flush_requested_ = false;  // the Flusher was asked and has not drained it
    bool cut_ = false;
    bool cut_for_stall_ = false;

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
    std::vector<Held> held_;
    std::atomic<bool> partial_{false};
    std::atomic<int64_t> partial_since_ns_{0};
};

}  // namespace hwsched::runtime
