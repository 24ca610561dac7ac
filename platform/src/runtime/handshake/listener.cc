#include "runtime/handshake/listener.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "os/unix_socket.h"
#include "runtime/admission.h"
#include "runtime/peers/identity.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "transport/forwarding_channel.h"
#include "transport/frame_send.h"
#include "transport/out_of_memory.h"
#include "transport/socket_channel.h"

namespace hwsched::runtime {
namespace {

using wire::buildPlainHelloReply;

// An accepted channel: it holds its place in the admission while it lives.
class AdmittedChannel final : public ForwardingChannel {
  public:
    AdmittedChannel(std::unique_ptr<Channel> inner, std::unique_ptr<Admission::Ticket> ticket)
        : ForwardingChannel(std::move(inner)), ticket_(std::move(ticket)) {}

  private:
    std::unique_ptr<Admission::Ticket> ticket_;
};

// How an accepted connection receives until its hello is accepted: a buffer
// for the largest hello, and the budget may close it for room.
ReceiveOptions acceptedOptions() {
    ReceiveOptions options;
    options.initial_buffer = wire::kFrameHeaderSize + kMaxHelloFrameBody;
    options.max_body = kMaxHelloFrameBody;
    options.closable_for_room = true;
    return options;
}

// Tells a peer on `socket` (accepted, no hello read) why it is refused,
// before it is closed, so that it does not take the end for a death. A
// peer that does not read it loses nothing; nothing here waits for it.
void sendRefusal(int socket, binder_status_t status) {
    std::vector<uint8_t> refusal;
    // Out of memory: the peer sees the end only.
    if (!orEndOnNoMemory([&] { buildPlainHelloReply(&refusal, status, 0); return true; },
                         [] { return false; })) {
        return;
    }
    iovec iov{refusal.data(), refusal.size()};
    (void)os::sendMessage(socket, &iov, 1, nullptr, 0, std::chrono::milliseconds(0));
}

os::UniqueFd openSpareDescriptor() {
    return os::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

void ListeningSockets::add(uint64_t watch, os::UniqueFd listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fd_.valid()) spare_fd_ = openSpareDescriptor();
    listeners_.emplace(watch, std::move(listener));
}

os::UniqueFd ListeningSockets::remove(uint64_t watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = listeners_.find(watch);
    if (found == listeners_.end()) return os::UniqueFd();
    os::UniqueFd listener = std::move(found->second);
    listeners_.erase(found);
    return listener;
}

void ListeningSockets::restoreSpare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fd_.valid() && !listeners_.empty()) spare_fd_ = openSpareDescriptor();
}

binder_status_t Runtime::listen(os::UniqueFd listener, uint64_t* watch) {
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    const int fd = listener.get();
    auto id = std::make_shared<uint64_t>(0);
    *watch = loop_.watch(fd, [this, fd, id] { onAcceptable(fd, *id); });
    if (*watch == 0) return STATUS_NO_MEMORY;
    *id = *watch;
    listeners_.add(*watch, std::move(listener));
    return STATUS_OK;
}

void Runtime::unlisten(uint64_t watch) {
    loop_.unwatch(watch);
    auto closed = std::make_shared<os::UniqueFd>(listeners_.remove(watch));
    if (!closed->valid()) return;
    // Closed on the loop thread, after any accept that is running now.
    loop_.post([closed] { closed->reset(); });
}

void Runtime::onAcceptable(int listener, uint64_t watch) {
    for (;;) {
        os::Result<os::UniqueFd> accepted = os::acceptUnix(listener);
        if (!accepted.ok()) {
            const int error = accepted.status();
            if (error != -EMFILE && error != -ENFILE && error != -ENOBUFS && error != -ENOMEM) {
                return;  // nothing more to take (or a transient failure)
            }
            // The pending connection stays, and the listener readable: one
            // taken into the spare's place is told why and closed; without
            // a spare the listener waits for the next tick. (A full table
            // fails accept before it looks for a pending connection.)
            switch (listeners_.refuseWithSpare(listener)) {
                case ListeningSockets::SpareRefusal::kRefused:
                    continue;
                case ListeningSockets::SpareRefusal::kNonePending:
                    return;
                case ListeningSockets::SpareRefusal::kNoSpare:
                    loop_.setPaused(watch, true);
                    paused_listeners_.push_back(watch);
                    return;
            }
            return;
        }
        // Out of memory: this connection goes (closed as it unwinds).
        orEndOnNoMemory(
                [&] {
                    std::unique_ptr<Channel> channel = makeSocketChannel(accepted.take());
                    const PeerCredentials credentials = channel->credentials();
                    std::unique_ptr<Admission::Ticket> ticket =
                            Admission::process().admit(credentials.pid, credentials.uid);
                    if (!ticket) {
                        sendRefusal(channel->pollFd(), STATUS_WOULD_BLOCK);
                        return;
                    }
                    auto connection = makeConnection(std::make_unique<AdmittedChannel>(
                                                             std::move(channel), std::move(ticket)),
                                                     acceptedOptions());
                    if (credentials.key == 0) {
                        connection->setProcessKey(listeners_.processKeyOf(credentials.pid));
                    }
                    connection->markAwaitingFrame();
                    watched_.add(connection);
                    auto hello_watch = std::make_shared<uint64_t>(0);
                    *hello_watch =
                            loop_.watch(connection->pollFd(), [this, connection, hello_watch] {
                                onHelloReadable(connection, hello_watch);
                            });
                },
                [] {});
    }
}

uint64_t ListeningSockets::processKeyOf(pid_t pid) {
    os::Result<uint64_t> key = readProcessKey(pid);
    if (key.ok()) return *key;
    if (key.status() != -EMFILE && key.status() != -ENFILE) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fd_.valid()) return 0;
    spare_fd_.reset();
    key = readProcessKey(pid);
    spare_fd_ = openSpareDescriptor();
    return key.ok() ? *key : 0;
}

ListeningSockets::SpareRefusal ListeningSockets::refuseWithSpare(int listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fd_.valid()) return SpareRefusal::kNoSpare;
    spare_fd_.reset();
    SpareRefusal result = SpareRefusal::kNoSpare;  // another thread took the place
    {
        os::Result<os::UniqueFd> accepted = os::acceptUnix(listener);
        if (accepted.ok()) {
            sendRefusal(accepted->get(), STATUS_WOULD_BLOCK);
            result = SpareRefusal::kRefused;
        } else if (accepted.status() == -EAGAIN) {
            result = SpareRefusal::kNonePending;
        }
    }
    spare_fd_ = openSpareDescriptor();
    return result;
}

}  // namespace hwsched::runtime
