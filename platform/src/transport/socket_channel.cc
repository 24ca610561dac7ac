/*
 * Wraps one connected Unix stream socket as a Channel, moving bytes and descriptors between the
 * caller's buffers and the kernel. The peer's credentials are read at construction and served from
 * that copy. They can be replaced later: startAttesting() turns on per-message credentials,
 * receive() folds the sender of what it reads into one verdict, and adoptAttested() makes that
 * sender the peer if it was the only one. startAttesting() must therefore come before the receives
 * that are to count, and adoptAttested() after them.
 */
#include "transport/socket_channel.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <vector>

#include "os/syscall.h"
#include "os/unix_socket.h"
#include "os/wait.h"
#include "os/process.h"

namespace hwsched::runtime {
namespace {

class SocketChannel final : public Channel {
  public:
    // A lookup that fails leaves its fields at their defaults, and construction still succeeds.
    explicit SocketChannel(os::UniqueFd socket) : socket_(std::move(socket)) {
        os::Result<os::PeerCredentials> cred = os::peerCredentials(socket_.get());
        if (cred.ok()) {
            credentials_.pid = cred->pid;
            credentials_.uid = cred->uid;
            credentials_.gid = cred->gid;
            // Right after the connection was made, while its maker is there.
            credentials_.key = os::processKeyOf(cred->pid);
        }
        os::Result<std::vector<gid_t>> groups = os::peerGroups(socket_.get());
        if (groups.ok()) credentials_.groups = groups.take();
    }

    ssize_t trySend(const iovec* iov, int count, int fd) override {
        os::Result<size_t> n = os::sendSome(socket_.get(), iov, static_cast<size_t>(count),
                                            fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0);
        return n.ok() ? static_cast<ssize_t>(*n) : n.status();
    }

    // Anything but a timeout counts as writable, an error included, so the caller goes on to send
    // and meets the error there. waitReadable() is stricter and needs STATUS_OK.
    bool waitWritable(int timeout_ms) override {
        return os::waitWritable(socket_.get(), std::chrono::milliseconds(timeout_ms)) !=
               STATUS_TIMED_OUT;
    }

    // *fd is written only when a descriptor came, so the caller sets it beforehand to a value that
    // means none.
    ssize_t receive(uint8_t* buffer, size_t capacity, bool block, int* fd) override {
        fds_.clear();
        os::PeerCredentials sender{};
        os::Result<size_t> n = os::receiveMessage(socket_.get(), buffer, capacity, &fds_,
                                                  block ? 0 : MSG_DONTWAIT,
                                                  attesting_ ? &sender : nullptr);
        if (!n.ok()) return n.status();
        // A read of no bytes has no sender, so it must not touch the verdict.
        if (attesting_ && *n > 0) noteSender(sender);
        // release() passes ownership to the caller; without it the clear below would close the
        // descriptor.
        if (!fds_.empty()) *fd = fds_.front().release();
        // The protocol sends one descriptor per frame at most; others close.
        fds_.clear();
        return static_cast<ssize_t>(*n);
    }

    int setReceiveTimeout(std::chrono::microseconds timeout) override {
        timeval bound{};
        // 2500000 us becomes 2 s and 500000 us. A timeout of 0 gives a zero timeval, which the
        // kernel takes as no limit.
        bound.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
        bound.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
        return os::statusOf(os::sysCall([&] {
            return ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        }));
    }

    bool waitReadable(int timeout_ms) override {
        return os::waitReadable(socket_.get(), std::chrono::milliseconds(timeout_ms)) == STATUS_OK;
    }

    int pollFd() const override { return socket_.get(); }

    // Ends both directions but leaves the descriptor open, so its number stays valid for threads
    // still using it until the destructor.
    void shutdown() override { (void)::shutdown(socket_.get(), SHUT_RDWR); }

    PeerCredentials credentials() const override { return credentials_; }

    int startAttesting() override {
        const int set = os::setPassCredentials(socket_.get(), true);
        // The verdict starts afresh only once the option is on; a failure leaves the earlier state
        // alone.
        if (set == 0) {
            attesting_ = true;
            attested_ = Attested::kNone;
        }
        return set;
    }

    int adoptAttested() override {
        if (!attesting_) return STATUS_BAD_VALUE;
        // Cleared before any check, so attesting ends whatever the outcome and a second call gets
        // STATUS_BAD_VALUE.
        attesting_ = false;
        // Later bytes carry nothing more that is read.
        (void)os::setPassCredentials(socket_.get(), false);
        // Refuses both cases without a single sender: nothing received (kNone) and mixed or
        // unknown senders (kSeveral).
        if (attested_ != Attested::kOne) return STATUS_BAD_VALUE;
        // Right after its reply, while the sender is there to read.
        os::Result<uint64_t> key = os::readProcessKey(sender_.pid);
        if (!key.ok()) return key.status() == -ESRCH ? STATUS_DEAD_OBJECT : key.status();
        // Built anew instead of changing credentials_ in place, so the groups read for the earlier
        // peer do not carry over.
        PeerCredentials sender;
        sender.pid = sender_.pid;
        sender.uid = sender_.uid;
        sender.gid = sender_.gid;
        sender.key = *key;
        credentials_ = std::move(sender);
        return 0;
    }

  private:
    // kSeveral is final until the next startAttesting(): senders with pids 10, 10, 11, 10 give
    // kOne, kOne, kSeveral, kSeveral.
    enum class Attested { kNone, kOne, kSeveral };

    void noteSender(const os::PeerCredentials& sender) {
        if (sender.pid <= 0) {
            attested_ = Attested::kSeveral;  // bytes that say nothing of their sender
        } else if (attested_ == Attested::kNone) {
            sender_ = sender;
            attested_ = Attested::kOne;
        } else if (sender.pid != sender_.pid || sender.uid != sender_.uid ||
                   sender.gid != sender_.gid) {
            attested_ = Attested::kSeveral;
        }
    }

    os::UniqueFd socket_;
    PeerCredentials credentials_;
    std::vector<os::UniqueFd> fds_;  // kept to reuse its storage
    bool attesting_ = false;
    Attested attested_ = Attested::kNone;
    os::PeerCredentials sender_{};  // of what arrived while attesting, when kOne
};

}  // namespace

std::unique_ptr<Channel> makeSocketChannel(os::UniqueFd socket) {
    return std::make_unique<SocketChannel>(std::move(socket));
}

}  // namespace hwsched::runtime
