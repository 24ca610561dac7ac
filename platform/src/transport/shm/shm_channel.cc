#include "transport/shm/shm_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "os/syscall.h"
#include "os/unique_fd.h"
#include "transport/shm/ring.h"
#include "transport/shm/waiting.h"

namespace hwsched::transport::shm {
namespace {

using Clock = std::chrono::steady_clock;

class ShmChannel final : public runtime::Channel {
  public:
    ShmChannel(std::unique_ptr<runtime::Channel> socket, SharedRegion region, Side side)
        : socket_(std::move(socket)),
          region_(std::move(region)),
          writer_(&region_.control()->rings[ring(side, true)],
                  region_.ringData(ring(side, true))),
          reader_(&region_.control()->rings[ring(side, false)],
                  region_.ringData(ring(side, false))),
          wake_line_(&region_.control()->rings[ring(side, false)].wake) {}

    ssize_t trySend(const iovec* iov, int count, int fd) override {
        if (ended_.load(std::memory_order_acquire)) return -EPIPE;
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        if (total == 0) return 0;
        uint32_t flags = 0;
        if (fd >= 0) {
            // The descriptor goes just before its frame's first record: only
            // once that record has room, so that it never waits alone.
            if (!writer_.hasRoomFor(total)) return peerHungUp() ? end(-EPIPE) : -EAGAIN;
            uint8_t marker = kDescriptorByte;
            iovec one{&marker, 1};
            const ssize_t sent = socket_->trySend(&one, 1, fd);
            if (sent == -EAGAIN || sent == 0) return -EAGAIN;
            if (sent < 0) return end(static_cast<int>(sent));
            flags = kRecordDescriptor;
        }
        size_t offset = 0;
        for (;;) {
            const size_t before = offset;
            if (writer_.push(iov, count, &offset, total, flags) != RingVerdict::kOk) {
                return end(-EPROTO);
            }
            if (offset == before || offset == total) break;
            flags = 0;
        }
        // A full ring of a peer that has gone will never drain.
        if (offset == 0) return peerHungUp() ? end(-EPIPE) : -EAGAIN;
        // One wake-up for all the records of this send.
        wakeReader();
        last_sent_.store(total, std::memory_order_relaxed);
        return static_cast<ssize_t>(offset);
    }

    bool waitWritable(int timeout_ms) override {
        const auto deadline = timeout_ms < 0 ? Clock::time_point::max()
                                             : Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // A send that ended or a peer that left: the next send says so.
            if (ended_.load(std::memory_order_acquire)) return true;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            // Room for a quarter: a send found less than it needed, and it
            // never needs more (see RingWriter::push).
            if (writer_.waitForRoom(kRingSize,
                                    std::min<std::chrono::nanoseconds>(left, kLivenessPeriod)) ||
                peerHungUp()) {
                return true;
            }
        }
    }

    ssize_t receive(uint8_t* buffer, size_t capacity, bool block, int* fd) override {
        const bool bounded = block && receive_timeout_.count() > 0;
        const auto deadline = bounded ? Clock::now() + receive_timeout_ : Clock::time_point();
        // A blocking receive reads on: it looks at the ring before it sleeps
        // anywhere, so a writer needs not wake it (RingReader::leave).
        if (block) reader_.stayAwake();
        while (block) {
            if (ended_.load(std::memory_order_acquire)) return endResult();
            // The fast path: no system call unless a wake byte is unread.
            if (claimPendingWake() && drain() < 0) return -EPROTO;
            if (const ssize_t n = take(buffer, capacity, fd); n != 0) return n;
            if (hung_up_) return 0;
            auto wait = std::chrono::nanoseconds(kLivenessPeriod);
            if (bounded) {
                const auto left = deadline - Clock::now();
                if (left <= Clock::duration::zero()) break;
                wait = std::min<std::chrono::nanoseconds>(wait, left);
            }
            // A bounded wait is the pool's for a caller's next request; an
            // unbounded one a caller's for its reply (waiting.h).
            if (reader_.waitForBytes(wait, bounded ? nextRequest() : kReplySpin) ||
                ended_.load(std::memory_order_acquire)) {
                continue;
            }
            // A liveness look: the socket's end, after each period.
            if (drain() < 0) return -EPROTO;
        }
        // Left to an event loop from here: see settle().
        return settle(buffer, capacity, fd);
    }

    bool spinForBytes() override {
        if (ended_.load(std::memory_order_acquire)) return false;
        if (reader_.spinForBytes(nextRequest())) return true;
        // None came: the caller waits on the socket next, where a writer
        // from here wakes it. A byte sent before that is drained now, so
        // that it does not wake that wait for nothing.
        return hasUnsignalled();
    }

    bool spinForRestOfFrame() override {
        if (ended_.load(std::memory_order_acquire)) return false;
        if (reader_.spinForBytes(kRestOfFrameSpin)) return true;
        // As in spinForBytes(): the reader leaves for its socket awake to
        // what a writer sends from here.
        return hasUnsignalled();
    }

    bool hasUnsignalled() override {
        if (ended_.load(std::memory_order_acquire)) return true;
        // From here a writer wakes us through the socket (RingReader::leave).
        if (reader_.leave()) return true;
        for (;;) {
            const bool pending = claimPendingWake();
            int consumed = 0;
            if (pending && (consumed = drain()) < 0) return true;  // the next read says why
            if (reader_.hasBytes() || hung_up_) {
                reader_.stayAwake();
                return true;
            }
            if (!pending && consumed == 0) return false;
        }
    }

    int setReceiveTimeout(std::chrono::microseconds timeout) override {
        receive_timeout_ = timeout;
        return 0;
    }

    bool waitReadable(int timeout_ms) override {
        if (reader_.hasBytes() || ended_.load(std::memory_order_acquire)) return true;
        // From any thread (the stall sweep): the shared words and a poll only.
        if (timeout_ms == 0) return peerHungUp();
        const auto deadline = timeout_ms < 0 ? Clock::time_point::max()
                                             : Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            if (reader_.waitForBytes(std::min<std::chrono::nanoseconds>(left, kLivenessPeriod),
                                     kReplySpin) ||
                ended_.load(std::memory_order_acquire) || peerHungUp()) {
                return true;
            }
        }
    }

    int pollFd() const override { return socket_->pollFd(); }
    // The socket is writable while the ring is full: room is told by the
    // ring's own wait.
    bool pollFdSignalsRoom() const override { return false; }

    void shutdown() override {
        ended_.store(true, std::memory_order_seq_cst);
        socket_->shutdown();
        // Ends our own sleeps early (a sleep that begins just now still ends
        // within kLivenessPeriod).
        reader_.interrupt();
        writer_.interruptWait();
    }

    runtime::PeerCredentials credentials() const override { return socket_->credentials(); }
    // Frames go through the rings; the socket beside them carries only
    // descriptors, wake-ups and the end.
    const char* transport() const override { return "shared memory"; }

  private:
    static int ring(Side side, bool writes) {
        const bool connector = side == Side::kConnector;
        return connector == writes ? kConnectorToAcceptor : kAcceptorToConnector;
    }

    // Ends the connection for a failure of ours or a broken protocol; the
    // peer sees the end of the socket.
    int end(int status) {
        if (status == -EPROTO) broken_.store(true, std::memory_order_relaxed);
        shutdown();
        return status;
    }

    void wakeReader() {
        switch (writer_.readerState()) {
            case kReaderAwake:
                return;
            case kReaderSleeping:
                writer_.wakeSleepingReader();
                return;
            default:
                if (!writer_.claimWakeByte()) return;
                // Never blocks: a socket too full for a byte has wake-ups
                // unread already.
                (void)os::sysCall([&] {
                    return ::send(socket_->pollFd(), &kWakeByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                });
        }
    }

    std::chrono::nanoseconds nextRequest() const {
        return nextRequestSpin(last_sent_.load(std::memory_order_relaxed));
    }

    ssize_t endResult() const { return broken_.load(std::memory_order_relaxed) ? -EPROTO : 0; }

    // Clears the wake line's mark: true when it was set, and so a wake byte
    // is unread in the socket (or on its way), which the next drain may take.
    bool claimPendingWake() {
        if (wake_line_->wake_pending.exchange(0, std::memory_order_seq_cst) == 0) return false;
        wake_allowance_ = std::min(wake_allowance_ + 1, kMaxWakeAllowance);
        return true;
    }

    // What a reader that leaves the channel to an event loop (watching the
    // socket) must do last: clear the wake line's mark, read the socket,
    // look at the ring, until a round finds the mark clear, no wake byte and
    // an empty ring. A writer that publishes after that round finds the mark
    // clear and sends a byte that no drain of ours has taken. (A round that
    // took a byte may have taken one sent for a record the look missed, with
    // the mark left set: hence another round.) Bytes, the end (0), -EAGAIN,
    // or -EPROTO.
    //
    // Bytes already in the ring are taken before any of that, with no system
    // call: a reader that gets bytes does not leave for the event loop yet
    // (it reads on, or asks hasUnsignalled() first), and a mark it leaves
    // set stands for a byte that keeps the socket readable.
    ssize_t settle(uint8_t* buffer, size_t capacity, int* fd) {
        if (!ended_.load(std::memory_order_acquire)) {
            if (const ssize_t n = take(buffer, capacity, fd); n != 0) return n;
        }
        // From here a writer wakes us through the socket; the rounds below
        // look at the ring after it (RingReader::leave).
        (void)reader_.leave();
        for (;;) {
            if (ended_.load(std::memory_order_acquire)) return endResult();
            const bool pending = claimPendingWake();
            const int consumed = drain();
            if (consumed < 0) return -EPROTO;
            if (const ssize_t n = take(buffer, capacity, fd); n != 0) return n;
            if (hung_up_) return 0;
            if (!pending && consumed == 0) return -EAGAIN;
        }
    }

    // Copies out of the ring: the count, 0 when it is empty, or -EPROTO.
    ssize_t take(uint8_t* buffer, size_t capacity, int* fd) {
        size_t count = 0;
        bool descriptor = false;
        if (reader_.pop(buffer, capacity, &count, &descriptor) != RingVerdict::kOk) {
            return end(-EPROTO);
        }
        if (descriptor) {
            // Sent before the record was published: it is in the socket.
            if (descriptors_.empty() && drain() < 0) return -EPROTO;
            if (descriptors_.empty()) return end(-EPROTO);
            *fd = descriptors_.front().release();
            descriptors_.pop_front();
        }
        return static_cast<ssize_t>(count);
    }

    // Reads what the socket holds now: wake bytes, descriptor markers with
    // their descriptors, or its end (hung_up_). The count of wake bytes
    // read, or -1 when the peer broke the protocol.
    int drain() {
        int wakes = 0;
        for (;;) {
            uint8_t bytes[64];
            int fd = -1;
            const ssize_t n = socket_->receive(bytes, sizeof(bytes), false, &fd);
            if (fd >= 0) {
                os::UniqueFd received(fd);
                if (descriptors_.size() >= kMaxPendingDescriptors) {
                    (void)end(-EPROTO);
                    return -1;
                }
                descriptors_.push_back(std::move(received));
            }
            if (n == -EAGAIN) return wakes;
            if (n <= 0) {
                hung_up_ = true;
                return wakes;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == kWakeByte) {
                    // More than the marks allow: the peer floods.
                    if (wake_allowance_ == 0) {
                        (void)end(-EPROTO);
                        return -1;
                    }
                    --wake_allowance_;
                    ++wakes;
                } else if (bytes[i] != kDescriptorByte) {
                    (void)end(-EPROTO);
                    return -1;
                }
            }
        }
    }

    bool peerHungUp() const {
        pollfd watch{socket_->pollFd(), POLLRDHUP, 0};
        if (os::sysCall([&] { return ::poll(&watch, 1, 0); }) != 1) return false;
        return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    std::unique_ptr<runtime::Channel> socket_;
    SharedRegion region_;
    RingWriter writer_;  // under the connection's send lock
    RingReader reader_;  // the receiving thread's
    WakeLine* wake_line_;  // of the ring we read
    std::atomic<bool> ended_{false};
    std::atomic<bool> broken_{false};  // ended for a broken protocol
    // The receiving thread's.
    bool hung_up_ = false;
    std::deque<os::UniqueFd> descriptors_;
    // Wake bytes the next drains may take (kMaxWakeAllowance): one ahead of
    // the first mark.
    int wake_allowance_ = 1;
    std::chrono::microseconds receive_timeout_{0};
    // The size of the last send (a service's last reply), for the spin on
    // the next request; written under the send lock, read by the receiver.
    std::atomic<size_t> last_sent_{0};
};

}  // namespace

std::unique_ptr<runtime::Channel> makeShmChannel(std::unique_ptr<runtime::Channel> socket,
                                                 SharedRegion region, Side side) {
    return std::make_unique<ShmChannel>(std::move(socket), std::move(region), side);
}

}  // namespace hwsched::transport::shm
