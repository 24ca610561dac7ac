#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "core/binder_class.h"
#include "core/calling_identity.h"
#include "log/log.h"
#include "os/unix_socket.h"
#include "parcel/parcel.h"
#include "runtime/admission.h"
#include "runtime/dump_drain.h"
#include "runtime/forwarding_channel.h"
#include "runtime/limits.h"
#include "runtime/observer.h"
#include "runtime/socket_channel.h"
#include "transport/shm/offer.h"
#include "transport/shm/shm_channel.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::buildHello;
using wire::buildPlainHelloReply;
using wire::Command;
using wire::FrameBuilder;
using wire::Message;
using wire::ObjectKind;

// Per thread: the connections it is serving transactions from (innermost
// last), its own call connections, and a send buffer kept between calls.
struct ThreadState {
    struct Inside {
        Peer* peer;
        std::shared_ptr<Connection> connection;
    };
    std::vector<Inside> inside;
    uint32_t depth = 0;  // calls waited for plus transactions served, nested
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> calls;
    std::vector<uint8_t> buffer;        // requests
    std::vector<uint8_t> reply_buffer;  // replies
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

uint64_t makeNonce() {
    uint64_t nonce = 0;
    while (nonce == 0) {
        if (::getrandom(&nonce, sizeof(nonce), 0) != sizeof(nonce)) {
            nonce = (static_cast<uint64_t>(::getpid()) << 32) ^
                    static_cast<uint64_t>(
                            std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    return nonce;
}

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

os::UniqueFd openSpareDescriptor() {
    return os::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// A frame whose sender must not wait for the peer (a reply, a release, a
// detach, a hello's answer): sent, or queued for the loop to send.
int postFrame(Connection& connection, const std::vector<uint8_t>& frame,
              const void* extra = nullptr, size_t extra_size = 0) {
    iovec iov[2] = {{const_cast<uint8_t*>(frame.data()), frame.size()},
                    {const_cast<void*>(extra), extra_size}};
    return connection.post(iov, extra_size > 0 ? 2 : 1);
}

// A frame whose sender waits for the peer anyway (a two-way call, a hello)
// or must feel its back-pressure (a one-way): sent by this thread, waiting
// at most kSendStallTimeout for the peer to take it.
int sendFrameWithin(Connection& connection, const std::vector<uint8_t>& frame, const void* extra,
                    size_t extra_size, int fd = -1) {
    iovec iov[2] = {{const_cast<uint8_t*>(frame.data()), frame.size()},
                    {const_cast<void*>(extra), extra_size}};
    return connection.sendWithin(iov, extra_size > 0 ? 2 : 1, fd, kSendStallTimeout);
}

template <typename T>
void raiseTo(std::atomic<T>& most, T value) {
    T seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

// Reads one whole frame, waiting at most timeout for it: STATUS_OK, or
// STATUS_TIMED_OUT when the bound passed first (a process that is stopped
// or wedged: it may yet answer), or STATUS_DEAD_OBJECT when the connection
// ended or broke the protocol.
binder_status_t readFrameWithin(Connection& connection, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        switch (connection.readFrame(false)) {
            case ReadResult::kFrame:
                return STATUS_OK;
            case ReadResult::kClosed:
            case ReadResult::kMalformed:
            case ReadResult::kRefused:
                return STATUS_DEAD_OBJECT;
            case ReadResult::kNoFrame:
                break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !connection.waitReadable(static_cast<int>(left.count()))) {
            return STATUS_TIMED_OUT;
        }
    }
}

// Payloads from this size on take over the frame's storage instead of being
// copied out of it. Below it a copy costs less than the connection's taking
// fresh storage for its next frame.
constexpr size_t kTakeOverPayload = 4096;

// Fills parcel with the payload of message, the frame that connection read
// last: a large payload stays where it was received when nothing follows its
// frame in the buffer, others are copied. For a parcel that lives through
// one call: one that waited in a queue would hold the connection's whole
// buffer.
binder_status_t receivePayload(Connection& connection, const Message& message,
                               std::vector<StrongBinder> objects, AParcel* parcel) {
    const uint8_t* frame_end = connection.frame() + connection.frameSize();
    parcel::Bytes storage;
    if (message.data_size >= kTakeOverPayload && message.data + message.data_size == frame_end &&
        connection.takeFrameStorage(&storage)) {
        const size_t offset = static_cast<size_t>(message.data - storage.data());
        return parcel->setContents(std::move(storage), offset, std::move(objects));
    }
    return parcel->setContents(message.data, message.data_size, std::move(objects));
}

// Tells a peer on `socket` (accepted, no hello read) why it is refused,
// before it is closed, so that it does not take the end for a death. A
// peer that does not read it loses nothing; nothing here waits for it.
void sendRefusal(int socket, binder_status_t status, uint64_t nonce) {
    std::vector<uint8_t> refusal;
    try {
        buildPlainHelloReply(&refusal, status, nonce);
    } catch (const std::bad_alloc&) {
        return;  // out of memory: the peer sees the end only
    }
    iovec iov{refusal.data(), refusal.size()};
    (void)os::sendMessage(socket, &iov, 1, nullptr, 0, std::chrono::milliseconds(0));
}

// The handshake's choice of transport: from here every byte of the
// connection goes through the region's rings.
void useShared(Connection& connection, transport::shm::SharedRegion region,
               transport::shm::Side side) {
    connection.replaceChannel([&](std::unique_ptr<Channel> socket) {
        return transport::shm::makeShmChannel(std::move(socket), std::move(region), side);
    });
}

void noteTransport(const char* role, const Connection& connection, bool shared) {
    if (!transport::shm::transportDebugEnabled()) return;
    log::write(log::Priority::kDebug, "%s connection with pid %d uses %s", role,
               static_cast<int>(connection.credentials().pid),
               shared ? "shared memory" : "the socket");
}

// The connector's hello: offers the shared path (its region's descriptor
// goes with the hello), reads the reply into *message and, when the reply
// took the offer, moves the connection onto the rings. False when no
// well-formed reply came: *status says why.
bool sayHello(Connection& connection, wire::ConnectionRole role, uint64_t nonce,
              std::string_view name, Message* message, binder_status_t* status) {
    transport::shm::Offer offer = transport::shm::makeOffer();
    const uint32_t offered = offer.region ? wire::kTransportShared : 0;
    std::vector<uint8_t> frame;
    buildHello(&frame, role, nonce, name, offered);
    // A listener that refuses may close before the hello is sent: its
    // refusal is still there to read.
    (void)sendFrameWithin(connection, frame, nullptr, 0, offer.fd.get());
    offer.fd.reset();
    if (const binder_status_t read = readFrameWithin(connection, kHelloReplyTimeout);
        read != STATUS_OK) {
        *status = read;
        return false;
    }
    if (!wire::decodeMessage(connection.frame(), connection.frameSize(), message) ||
        message->command != Command::kHelloReply || (message->transports & ~offered) != 0) {
        *status = STATUS_BAD_VALUE;
        return false;
    }
    const bool shared = message->status == STATUS_OK &&
                        (message->transports & wire::kTransportShared) != 0;
    if (shared) useShared(connection, std::move(*offer.region), transport::shm::Side::kConnector);
    if (message->status == STATUS_OK) {
        noteTransport(role == wire::ConnectionRole::kCall ? "call" : "lookup", connection, shared);
    }
    return true;
}

}  // namespace

Runtime& Runtime::get() {
    // Never destroyed: threads of the runtime may use it until the process
    // ends.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Runtime::Runtime()
    : nonce_(makeNonce()),
      pool_([this](void* incoming, ThreadPool::Take take) {
          return serveCall(static_cast<IncomingCall*>(incoming), take);
      },
            [this](void* incoming) { releaseCall(static_cast<IncomingCall*>(incoming)); }) {
    loop_.setTick([this] { tick(); });
}

void Runtime::tick() {
    sweepStalled();
    expireTickets();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_fd_.valid() && !listeners_.empty()) spare_fd_ = openSpareDescriptor();
    }
    // Watched again; one still out of descriptors pauses again at its next
    // event, so it costs two wake-ups a second, not a spinning loop.
    for (uint64_t watch : paused_listeners_) loop_.setPaused(watch, false);
    paused_listeners_.clear();
}

std::shared_ptr<Connection> Runtime::makeConnection(std::unique_ptr<Channel> channel,
                                                    const ReceiveOptions& options) {
    auto connection = std::make_shared<Connection>(std::move(channel), options);
    connection->setFlusher(&flusher_);
    return connection;
}

// ---------------------------------------------------------------------------
// Peers

std::shared_ptr<Peer> Runtime::peerFor(uint64_t nonce, const PeerCredentials& credentials) {
    if (nonce == nonce_ || nonce == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(nonce);
    if (found != peers_.end()) {
        // Another process may not speak for this one.
        if (found->second->credentials().pid != credentials.pid) return nullptr;
        return found->second;
    }
    auto peer = std::make_shared<Peer>(nonce, credentials);
    peers_.emplace(nonce, peer);
    return peer;
}

void Runtime::peerDied(const std::shared_ptr<Peer>& peer) {
    if (!peer->markDead()) return;
    peer->shutdownAll();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = peers_.find(peer->nonce());
        if (found != peers_.end() && found->second == peer) peers_.erase(found);
    }
    // Everything the peer held of ours goes, and the tickets it was to
    // redeem; destroy callbacks may run here, with no lock of the runtime
    // held.
    exports_.dropPeer(peer->nonce());
    tickets_.dropHolder(peer->nonce());

    auto proxies = std::make_shared<std::vector<StrongBinder>>();
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        for (auto it = proxies_.lower_bound({peer->nonce(), 0});
             it != proxies_.end() && it->first.first == peer->nonce(); ++it) {
            if (it->second->tryIncStrong()) proxies->push_back(StrongBinder::adopt(it->second));
        }
    }
    auto links = std::make_shared<std::vector<Proxy::Link>>();
    for (StrongBinder& proxy : *proxies) {
        for (const Proxy::Link& link : static_cast<Proxy*>(proxy.get())->takeLinks()) {
            links->push_back(link);
        }
    }
    loop_.post([proxies, links] {
        for (const Proxy::Link& link : *links) {
            if (!link.recipient->isDeleted()) link.recipient->onDied(link.cookie);
            link.recipient->release();
        }
        proxies->clear();
    });
}

// ---------------------------------------------------------------------------
// Objects on the wire

void Runtime::encodeRef(FrameBuilder& builder, AIBinder* binder, Peer& peer) {
    if (binder->isRemote()) {
        builder.objectRef(ObjectKind::kReceiverObject, static_cast<Proxy*>(binder)->id(), {});
        return;
    }
    const AIBinder_Class* clazz = binder->getClass();
    const uint64_t id = exports_.exportTo(binder, peer.nonce());
    builder.objectRef(ObjectKind::kSenderObject, id,
                      clazz != nullptr ? std::string_view(clazz->descriptor) : std::string_view());
}

binder_status_t Runtime::encodeObjects(FrameBuilder& builder,
                                       const std::vector<StrongBinder>& objects, Peer& peer,
                                       const std::vector<wire::Ticket>& tickets) {
    // Check everything before exporting anything, so that a refusal leaves
    // no count behind.
    for (const StrongBinder& object : objects) {
        if (!object) return STATUS_BAD_VALUE;
        const AIBinder_Class* clazz = object.get()->getClass();
        if (!object.get()->isRemote() &&
            (clazz == nullptr || clazz->descriptor.size() > wire::kMaxDescriptorSize)) {
            return STATUS_BAD_VALUE;
        }
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        AIBinder* binder = objects[i].get();
        if (binder->isRemote() && static_cast<Proxy*>(binder)->peer().get() != &peer) {
            // An object of a third process goes with the ticket its owner
            // issued for this peer.
            if (tickets.size() != objects.size()) return STATUS_INVALID_OPERATION;
            const Peer& owner = *static_cast<Proxy*>(binder)->peer();
            builder.thirdPartyRef(static_cast<Proxy*>(binder)->id(), owner.nonce(),
                                  owner.credentials().pid, tickets[i]);
            continue;
        }
        encodeRef(builder, binder, peer);
    }
    return STATUS_OK;
}

StrongBinder Runtime::proxyFor(const std::shared_ptr<Peer>& peer, uint64_t id,
                               std::string_view descriptor) {
    std::lock_guard<std::mutex> lock(proxies_mutex_);
    Proxy*& slot = proxies_[{peer->nonce(), id}];
    if (slot != nullptr && slot->tryIncStrong()) {
        ++slot->received();
        return StrongBinder::adopt(slot);
    }
    // Absent, or its last reference is going: a new proxy takes the slot.
    slot = Proxy::make(peer, id, std::string(descriptor));
    slot->received() = 1;
    return StrongBinder::adopt(slot);
}

StrongBinder Runtime::resolve(const wire::ObjectRef& ref, const std::shared_ptr<Peer>& peer) {
    switch (ref.kind) {
        case ObjectKind::kSenderObject:
            return proxyFor(peer, ref.id, ref.descriptor);
        case ObjectKind::kReceiverObject: {
            ndk::SpAIBinder local = exports_.lookup(ref.id, peer->nonce());
            return StrongBinder::adopt(local.release());
        }
        case ObjectKind::kThirdPartyObject:
            return redeem(ref, peer);
        case ObjectKind::kNull:
            break;
    }
    return {};
}

std::vector<StrongBinder> Runtime::resolveAll(const std::vector<wire::ObjectRef>& refs,
                                              const std::shared_ptr<Peer>& peer) {
    std::vector<StrongBinder> objects;
    objects.reserve(refs.size());
    for (const wire::ObjectRef& ref : refs) objects.push_back(resolve(ref, peer));
    return objects;
}

void Runtime::proxyGone(Proxy* proxy) {
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        auto found = proxies_.find({proxy->peer()->nonce(), proxy->id()});
        if (found != proxies_.end() && found->second == proxy) proxies_.erase(found);
        count = proxy->received();
    }
    for (const Proxy::Link& link : proxy->takeLinks()) link.recipient->release();
    if (count == 0 || proxy->peer()->isDead()) return;
    std::shared_ptr<Connection> control = proxy->peer()->control();
    if (!control) return;
    std::vector<uint8_t> buffer;
    FrameBuilder builder(&buffer);
    builder.begin(Command::kRelease);
    builder.u64(proxy->id());
    builder.u32(count);
    builder.u32(0);
    builder.finish();
    // A peer that does not take it in time loses the control connection,
    // and with it its session.
    (void)postFrame(*control, buffer);
}

// ---------------------------------------------------------------------------
// Hello, client side

binder_status_t Runtime::greet(os::UniqueFd socket, const std::string& name, StrongBinder* root) {
    auto connection = makeConnection(makeSocketChannel(std::move(socket)));
    Message message;
    binder_status_t status = STATUS_OK;
    if (!sayHello(*connection, wire::ConnectionRole::kControl, nonce_, name, &message, &status)) {
        return status;
    }
    if (message.status != STATUS_OK) return message.status;
    std::shared_ptr<Peer> peer = peerFor(message.nonce, connection->credentials());
    if (!peer) return STATUS_BAD_VALUE;
    *root = resolve(message.root, peer);
    if (peer->hasOwnControl()) {
        // This process already has its control connection to the peer; this
        // one only served the lookup.
        std::vector<uint8_t> frame;
        FrameBuilder builder(&frame);
        builder.begin(Command::kDetach);
        builder.finish();
        (void)postFrame(*connection, frame);
        return STATUS_OK;
    }
    peer->addControl(connection, true);
    const binder_status_t watched = watchControl(peer, connection);
    // Not an object whose peer is taken for dead already: the caller learns
    // why (out of descriptors, most likely), not STATUS_DEAD_OBJECT later.
    if (watched != STATUS_OK) *root = StrongBinder();
    return watched;
}

// ---------------------------------------------------------------------------
// Hello, serving side

binder_status_t Runtime::listen(os::UniqueFd listener, uint64_t* watch) {
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    const int fd = listener.get();
    auto id = std::make_shared<uint64_t>(0);
    *watch = loop_.watch(fd, [this, fd, id] { onAcceptable(fd, *id); });
    if (*watch == 0) return STATUS_NO_MEMORY;
    *id = *watch;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fd_.valid()) spare_fd_ = openSpareDescriptor();
    listeners_.emplace(*watch, std::move(listener));
    return STATUS_OK;
}

void Runtime::unlisten(uint64_t watch) {
    loop_.unwatch(watch);
    auto closed = std::make_shared<os::UniqueFd>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = listeners_.find(watch);
        if (found == listeners_.end()) return;
        *closed = std::move(found->second);
        listeners_.erase(found);
    }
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
            switch (refuseWithSpare(listener)) {
                case SpareRefusal::kRefused:
                    continue;
                case SpareRefusal::kNonePending:
                    return;
                case SpareRefusal::kNoSpare:
                    loop_.setPaused(watch, true);
                    paused_listeners_.push_back(watch);
                    return;
            }
            return;
        }
        try {
            std::unique_ptr<Channel> channel = makeSocketChannel(accepted.take());
            const PeerCredentials credentials = channel->credentials();
            std::unique_ptr<Admission::Ticket> ticket =
                    Admission::process().admit(credentials.pid, credentials.uid);
            if (!ticket) {
                sendRefusal(channel->pollFd(), STATUS_WOULD_BLOCK, nonce_);
                continue;
            }
            auto connection = makeConnection(
                    std::make_unique<AdmittedChannel>(std::move(channel), std::move(ticket)),
                    acceptedOptions());
            connection->markAwaitingFrame();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                watched_.push_back(connection);
            }
            auto hello_watch = std::make_shared<uint64_t>(0);
            *hello_watch = loop_.watch(connection->pollFd(), [this, connection, hello_watch] {
                onHelloReadable(connection, hello_watch);
            });
        } catch (const std::bad_alloc&) {
            // Out of memory: this connection goes (closed as it unwinds),
            // the process and its other peers stay.
        }
    }
}

Runtime::SpareRefusal Runtime::refuseWithSpare(int listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_fd_.valid()) return SpareRefusal::kNoSpare;
    spare_fd_.reset();
    SpareRefusal result = SpareRefusal::kNoSpare;  // another thread took the place
    {
        os::Result<os::UniqueFd> accepted = os::acceptUnix(listener);
        if (accepted.ok()) {
            sendRefusal(accepted->get(), STATUS_WOULD_BLOCK, nonce_);
            result = SpareRefusal::kRefused;
        } else if (accepted.status() == -EAGAIN) {
            result = SpareRefusal::kNonePending;
        }
    }
    spare_fd_ = openSpareDescriptor();
    return result;
}

void Runtime::onHelloReadable(const std::shared_ptr<Connection>& connection,
                              const std::shared_ptr<uint64_t>& watch) {
    try {
        acceptHello(connection, watch);
    } catch (const std::bad_alloc&) {
        // Out of memory: the connection goes, the process and its peers stay.
        loop_.unwatch(*watch);
        connection->shutdown();
    }
}

void Runtime::acceptHello(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<uint64_t>& watch) {
    const ReadResult read = connection->readFrame(false);
    if (read == ReadResult::kNoFrame) return;
    loop_.unwatch(*watch);  // from here the connection is a control or call one, or gone
    Message message;
    if (read != ReadResult::kFrame ||
        !wire::decodeMessage(connection->frame(), connection->frameSize(), &message) ||
        message.command != Command::kHello) {
        return;  // the last reference goes with the watch: closed
    }
    // The region of a shared-path offer; taken only by a hello we admit.
    os::UniqueFd offered_region = connection->takeReceivedFd();
    auto takeShared = [&] {
        return (message.transports & wire::kTransportShared) != 0
                       ? transport::shm::takeOffer(std::move(offered_region))
                       : std::nullopt;
    };
    std::vector<uint8_t> reply;
    auto refuse = [&](binder_status_t status) {
        buildPlainHelloReply(&reply, status, nonce_);
        (void)postFrame(*connection, reply);
    };
    if (message.version != wire::kProtocolVersion) return refuse(STATUS_BAD_TYPE);
    // Diagnostics show what the process serves: they are admitted as a call
    // connection is, to whatever it serves.
    if (const AccessCheck admit = access_check_.load(); admit != nullptr) {
        const bool named = message.role != wire::ConnectionRole::kCall &&
                           message.role != wire::ConnectionRole::kStats &&
                           message.role != wire::ConnectionRole::kMonitor;
        const std::string_view wanted = named ? message.name : std::string_view();
        if (const binder_status_t admitted = admit(wanted, connection->credentials());
            admitted != STATUS_OK) {
            return refuse(admitted);
        }
    }
    if (message.role == wire::ConnectionRole::kStats ||
        message.role == wire::ConnectionRole::kMonitor) {
        return serveDiagnostics(connection, message.role);
    }
    // The object asked for is found before the peer is recorded, so that a
    // refused lookup leaves no record behind.
    StrongBinder object;
    if (message.role != wire::ConnectionRole::kCall && !message.name.empty()) {
        object = root(std::string(message.name));
        if (!object) return refuse(STATUS_NAME_NOT_FOUND);
    }
    std::shared_ptr<Peer> peer = peerFor(message.nonce, connection->credentials());
    if (!peer || peer->isDead()) return refuse(STATUS_BAD_VALUE);
    // A known peer may send frames of any size from here on.
    connection->setMaxFrameBody(wire::kMaxFrameBody);
    if (message.role == wire::ConnectionRole::kCall) {
        std::optional<transport::shm::SharedRegion> region = takeShared();
        buildPlainHelloReply(&reply, STATUS_OK, nonce_, region ? wire::kTransportShared : 0);
        // A reply that moves the connection onto the rings leaves on the
        // socket whole before the switch (a fresh socket takes it at once).
        if ((region ? sendFrameWithin(*connection, reply, nullptr, 0)
                    : postFrame(*connection, reply)) != 0) {
            return;
        }
        if (region) useShared(*connection, std::move(*region), transport::shm::Side::kAcceptor);
        noteTransport("served call", *connection, region.has_value());
        if (!peer->track(connection)) return;
        // Its first call follows the reply at once; a connection that sends
        // none is swept as a stalled one, so idle ones cannot hold places.
        connection->markAwaitingFrame();
        auto call = std::make_unique<IncomingCall>();
        call->connection = connection;
        call->peer = peer;
        call->bounded_reads = connection->setReceiveTimeout(kKeptConnectionWait) == STATUS_OK;
        IncomingCall* raw = call.get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            incoming_.emplace(raw, std::move(call));
        }
        if (!armCall(raw, true)) closeCall(raw);
        return;
    }
    std::optional<transport::shm::SharedRegion> region = takeShared();
    FrameBuilder builder(&reply);
    builder.begin(Command::kHelloReply);
    builder.i32(STATUS_OK);
    builder.u32(region ? wire::kTransportShared : 0);
    builder.u64(nonce_);
    if (object) {
        encodeRef(builder, object.get(), *peer);
    } else {
        builder.objectRef(ObjectKind::kNull, 0, {});
    }
    builder.finish();
    if ((region ? sendFrameWithin(*connection, reply, nullptr, 0) : postFrame(*connection, reply)) !=
        0) {
        // The peer is gone before it could have counted the reference.
        peerDied(peer);
        return;
    }
    if (region) useShared(*connection, std::move(*region), transport::shm::Side::kAcceptor);
    noteTransport("served lookup", *connection, region.has_value());
    peer->addControl(connection, false);
    (void)watchControl(peer, connection);
}

void Runtime::setRoot(const std::string& name, AIBinder* binder) {
    std::lock_guard<std::mutex> lock(mutex_);
    roots_[name] = StrongBinder::retain(binder);
}

void Runtime::removeRoot(const std::string& name) {
    StrongBinder dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = roots_.find(name);
    if (found == roots_.end()) return;
    dropped = std::move(found->second);
    roots_.erase(found);
}

StrongBinder Runtime::root(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = roots_.find(name);
    return found == roots_.end() ? StrongBinder() : StrongBinder::retain(found->second.get());
}

// ---------------------------------------------------------------------------
// Control connections

binder_status_t Runtime::watchControl(const std::shared_ptr<Peer>& peer,
                                      const std::shared_ptr<Connection>& connection) {
    {
        // A control connection resumed after a pause is watched already.
        std::lock_guard<std::mutex> lock(mutex_);
        const bool known = std::any_of(watched_.begin(), watched_.end(), [&](const auto& weak) {
            return weak.lock() == connection;
        });
        if (!known) watched_.push_back(connection);
    }
    auto watch = std::make_shared<uint64_t>(0);
    *watch = loop_.watch(connection->pollFd(), [this, peer, connection, watch] {
        onControlReadable(peer, connection, watch);
    });
    if (*watch == 0) {
        // The loop's failed call left its errno (EMFILE when the process is
        // out of descriptors for the loop's own).
        const binder_status_t status = errno > 0 ? -errno : STATUS_NO_MEMORY;
        peerDied(peer);
        return status;
    }
    // Frames may wait in the connection's buffer already (read before a
    // pause); the socket will not signal them again.
    loop_.post([this, peer, connection, watch] { onControlReadable(peer, connection, watch); });
    return STATUS_OK;
}

void Runtime::onControlReadable(const std::shared_ptr<Peer>& peer,
                                const std::shared_ptr<Connection>& connection,
                                const std::shared_ptr<uint64_t>& watch) {
    try {
        readControl(peer, connection, watch);
    } catch (const std::bad_alloc&) {
        // Out of memory for what the peer sent: its session ends, as for a
        // lie on the connection; the process and other peers stay.
        loop_.unwatch(*watch);
        *watch = 0;
        peerDied(peer);
    }
}

void Runtime::readControl(const std::shared_ptr<Peer>& peer,
                          const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<uint64_t>& watch) {
    // Ends this watch; a task posted for it earlier then does nothing.
    auto stop = [&] {
        loop_.unwatch(*watch);
        *watch = 0;
    };
    for (;;) {
        if (*watch == 0) return;
        bool pause = false;
        {
            // Under the lock that the drain takes to resume, so that a drain
            // that ends meanwhile either sees this pause or is seen here.
            std::lock_guard<std::mutex> lock(mutex_);
            if (oneWayFull(*peer)) {
                paused_.emplace_back(peer, connection);
                pause = true;
            }
        }
        if (pause) {
            // Not read until the queue drains: the sender blocks.
            stop();
            return;
        }
        const ReadResult read = connection->readFrame(false);
        if (read == ReadResult::kNoFrame) return;
        Message message;
        const bool valid =
                read == ReadResult::kFrame &&
                wire::decodeMessage(connection->frame(), connection->frameSize(), &message);
        if (valid && message.command == Command::kDetach) {
            stop();
            return;
        }
        bool handled = false;
        if (valid && message.command == Command::kTransaction &&
            (message.flags & FLAG_ONEWAY) != 0) {
            handled = enqueueOneWay(peer, message);
        } else if (valid && message.command == Command::kRelease) {
            handled = exports_.release(message.target, peer->nonce(), message.count);
        }
        if (!handled) {
            // The end of a control connection, or a lie on it, is the end of
            // the peer.
            stop();
            peerDied(peer);
            return;
        }
    }
}

bool Runtime::isPaused(const std::shared_ptr<Connection>& connection) const {
    return std::any_of(paused_.begin(), paused_.end(),
                       [&](const auto& entry) { return entry.second == connection; });
}

void Runtime::sweepStalled() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Connection>> stalled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                      [&](const std::weak_ptr<Connection>& weak) {
                                          std::shared_ptr<Connection> connection = weak.lock();
                                          if (!connection) return true;
                                          // Paused by us for back-pressure:
                                          // the peer is not the one waiting.
                                          if (isPaused(connection)) return false;
                                          // Unless more bytes wait in the
                                          // socket: then the peer sent on and
                                          // we are behind (a busy loop).
                                          if (connection->hasPartialFrame() &&
                                              now - connection->partialSince() >
                                                      kStalledFrameTimeout &&
                                              !connection->waitReadable(0)) {
                                              stalled.push_back(std::move(connection));
                                              return true;
                                          }
                                          return false;
                                      }),
                       watched_.end());
    }
    // Its reader sees the end and closes it as for any other end.
    for (auto& connection : stalled) connection->shutdown();
    // The same for a peer that does not take what we send it.
    flusher_.sweep(now);
}

// ---------------------------------------------------------------------------
// One-way transactions

bool Runtime::enqueueOneWay(const std::shared_ptr<Peer>& peer, const Message& message) {
    ndk::SpAIBinder target = exports_.lookup(message.target, peer->nonce());
    if (target.get() == nullptr) return false;
    // Copied: the parcel waits in the queue, and taking the frame's storage
    // would keep the connection's whole buffer for each queued transaction.
    auto request = std::make_unique<AParcel>();
    std::vector<std::pair<size_t, wire::ObjectRef>> passed_on;
    std::vector<StrongBinder> objects;
    objects.reserve(message.objects.size());
    for (const wire::ObjectRef& ref : message.objects) {
        if (ref.kind == ObjectKind::kThirdPartyObject) {
            passed_on.emplace_back(objects.size(), ref);
            objects.emplace_back();
        } else {
            objects.push_back(resolve(ref, peer));
        }
    }
    if (request->setContents(message.data, message.data_size, std::move(objects)) != STATUS_OK) {
        return false;
    }
    const size_t bytes = message.data_size;
    OneWayJob job{peer,
                  StrongBinder::adopt(target.release()),
                  message.code,
                  message.flags,
                  std::move(request),
                  bytes,
                  std::move(passed_on)};
    AIBinder* key = job.target.get();
    const uint32_t queued = peer->queued_oneway.fetch_add(1) + 1;
    const size_t queued_bytes = peer->queued_oneway_bytes.fetch_add(bytes) + bytes;
    raiseTo(peer->most_queued_oneway, queued);
    raiseTo(peer->most_queued_oneway_bytes, queued_bytes);
    queued_oneway_.fetch_add(1);
    queued_oneway_bytes_.fetch_add(bytes);
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(oneway_mutex_);
        auto [queue, inserted] = oneway_.try_emplace(key);
        queue->second.push_back(std::move(job));
        schedule = inserted;
    }
    if (schedule) {
        if (pool_.started()) {
            pool_.post([this, key] { drainOneWay(key); });
        } else {
            loop_.post([this, key] { drainOneWay(key); });
        }
    }
    return true;
}

void Runtime::drainOneWay(AIBinder* target) {
    for (;;) {
        OneWayJob job;
        {
            std::lock_guard<std::mutex> lock(oneway_mutex_);
            auto queue = oneway_.find(target);
            if (queue->second.empty()) {
                oneway_.erase(queue);
                return;
            }
            job = std::move(queue->second.front());
            queue->second.pop_front();
        }
        if (!job.passed_on.empty()) redeemQueued(job);
        AParcel discarded;
        (void)runTransaction(job.peer, job.target.get(), job.code, *job.request,
                             &discarded, job.flags);
        job.peer->queued_oneway.fetch_sub(1);
        job.peer->queued_oneway_bytes.fetch_sub(job.bytes);
        queued_oneway_.fetch_sub(1);
        queued_oneway_bytes_.fetch_sub(job.bytes);
        // Read the paused control connections again: this job's peer may be
        // below its own bounds now, and the total below its bound, which
        // frees every paused peer that is below its own.
        std::vector<std::pair<std::shared_ptr<Peer>, std::shared_ptr<Connection>>> resume;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto paused = std::stable_partition(paused_.begin(), paused_.end(),
                                                [&](const auto& entry) {
                                                    return oneWayFull(*entry.first);
                                                });
            std::move(paused, paused_.end(), std::back_inserter(resume));
            paused_.erase(paused, paused_.end());
            // The sweep skipped them while paused; their clock starts now.
            for (auto& entry : resume) entry.second->restartStallClock();
        }
        for (auto& [peer, connection] : resume) {
            loop_.post([this, peer = peer, connection = connection] {
                (void)watchControl(peer, connection);
            });
        }
    }
}

size_t Runtime::peerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

bool Runtime::oneWayFull(const Peer& peer) const {
    const uint32_t queued = peer.queued_oneway.load();
    return queued >= kMaxQueuedOneWayPerPeer ||
           peer.queued_oneway_bytes.load() >= kMaxQueuedOneWayBytesPerPeer ||
           (queued > 0 && queued_oneway_bytes_.load() >= oneway_bytes_bound_.load());
}

Runtime::OneWayPressure Runtime::oneWayPressure() {
    OneWayPressure pressure;
    // The runtime's totals: they include the jobs of peers already gone.
    pressure.queued = queued_oneway_.load();
    pressure.queued_bytes = queued_oneway_bytes_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [nonce, peer] : peers_) {
        pressure.most_queued = std::max(pressure.most_queued, peer->most_queued_oneway.load());
        pressure.most_queued_bytes =
                std::max(pressure.most_queued_bytes, peer->most_queued_oneway_bytes.load());
    }
    pressure.paused = paused_.size();
    return pressure;
}

// ---------------------------------------------------------------------------
// Serving transactions

binder_status_t Runtime::runTransaction(const std::shared_ptr<Peer>& peer, AIBinder* target,
                                        transaction_code_t code, AParcel& request,
                                        AParcel* reply, binder_flags_t flags) {
    core::ScopedCallingIdentity identity(
            core::CallingIdentity{peer->credentials().uid, peer->credentials().pid});
    ThreadState& state = threadState();
    ++state.depth;
    const ObserverClock::time_point started = ObserverClock::now();
    const binder_status_t status = target->transact(code, request, reply, flags);
    observeServed(peer->credentials(), *target, code, flags, request.dataSize(), reply->dataSize(),
                  started, status);
    --state.depth;
    return status;
}

void Runtime::sendReply(const std::shared_ptr<Peer>& peer, Connection& connection,
                        binder_status_t status, const AParcel* reply) {
    // Tickets first: asking for them runs calls (and may serve nested ones)
    // on this thread.
    std::vector<wire::Ticket> tickets;
    if (status == STATUS_OK && reply != nullptr && needsTickets(reply->objects(), *peer)) {
        status = issueTickets(reply->objects(), *peer, &tickets);
    }
    // Nothing runs between building and sending, so one buffer per thread
    // serves every reply it sends.
    std::vector<uint8_t>& frame = threadState().reply_buffer;
    frame.clear();
    FrameBuilder builder(&frame);
    const AParcel* payload = nullptr;  // the reply, once its header is built
    if (status == STATUS_OK && reply != nullptr) {
        if (reply->dataSize() > wire::kMaxTransactionSize ||
            reply->objects().size() > wire::kMaxObjectsPerTransaction) {
            status = STATUS_FAILED_TRANSACTION;
        } else {
            builder.begin(Command::kReply);
            builder.i32(STATUS_OK);
            builder.u32(0);
            builder.u32(static_cast<uint32_t>(reply->dataSize()));
            builder.u32(static_cast<uint32_t>(reply->objects().size()));
            status = encodeObjects(builder, reply->objects(), *peer, tickets);
            if (status == STATUS_OK) {
                payload = reply;
                builder.finish(payload->dataSize());
            }
        }
    }
    if (payload == nullptr) {
        frame.clear();
        builder.begin(Command::kReply);
        builder.i32(status);
        builder.u32(0);
        builder.u32(0);
        builder.u32(0);
        builder.finish();
    }
    // Posted, never waited for: the peer that asked may not read, and this
    // thread serves others. Past the bounds the connection is cut.
    if (postFrame(connection, frame, payload ? payload->data() : nullptr,
                  payload ? payload->dataSize() : 0) != 0) {
        return;
    }
    // A reply that hands the peer's own object back must not let our
    // release of it overtake the reply: our proxy stays until the peer has
    // read the reply (it says so by sending its next frame here).
    if (payload != nullptr) {
        for (const StrongBinder& object : reply->objects()) {
            if (object.get()->isRemote()) {
                connection.holdUntilNextFrame(StrongBinder::retain(object.get()));
            }
        }
    }
}

bool Runtime::handleIncoming(const std::shared_ptr<Peer>& peer,
                             const std::shared_ptr<Connection>& connection,
                             const Message& message) {
    switch (message.command) {
        case Command::kTransaction: {
            if ((message.flags & FLAG_ONEWAY) != 0) {
                // Our runtime sends one-way transactions on the control
                // connection, whose reading pauses at the queue's bound. One
                // past the bound on a call connection would grow the queue
                // without limit: it costs the connection instead.
                if (oneWayFull(*peer)) return false;
                return enqueueOneWay(peer, message);
            }
            ndk::SpAIBinder target = exports_.lookup(message.target, peer->nonce());
            if (target.get() == nullptr) return false;
            // Request and reply come from the thread's kept parcels, so a
            // served call allocates none of its own.
            parcel::ParcelPtr request(AParcel::make());
            parcel::ParcelPtr reply(AParcel::make());
            if (request == nullptr || reply == nullptr) {
                sendReply(peer, *connection, STATUS_NO_MEMORY, nullptr);
                return true;
            }
            if (receivePayload(*connection, message, resolveAll(message.objects, peer),
                               request.get()) != STATUS_OK) {
                return false;
            }
            ThreadState& state = threadState();
            if (state.depth >= kMaxNestingDepth) {
                sendReply(peer, *connection, STATUS_FAILED_TRANSACTION, nullptr);
                return true;
            }
            state.inside.push_back({peer.get(), connection});
            const binder_status_t status = runTransaction(peer, target.get(), message.code,
                                                          *request, reply.get(), message.flags);
            state.inside.pop_back();
            sendReply(peer, *connection, status, reply.get());
            return true;
        }
        case Command::kIssueTicket:
        case Command::kRedeem:
            serveTicket(peer, *connection, message);
            return true;
        case Command::kPing: {
            ndk::SpAIBinder target = exports_.lookup(message.target, peer->nonce());
            if (target.get() == nullptr) return false;
            sendReply(peer, *connection, STATUS_OK, nullptr);
            return true;
        }
        case Command::kDump: {
            ndk::SpAIBinder target = exports_.lookup(message.target, peer->nonce());
            os::UniqueFd fd = connection->takeReceivedFd();
            if (target.get() == nullptr || !fd.valid()) return false;
            std::vector<std::string> args(message.args.begin(), message.args.end());
            std::vector<const char*> argv;
            argv.reserve(args.size());
            for (const std::string& arg : args) argv.push_back(arg.c_str());
            // The callback writes into a pipe that the drain forwards to the
            // reader; the reply goes once the reader has it all, or has lost
            // it.
            runDump(
                    std::move(fd),
                    [&](int out) {
                        core::ScopedCallingIdentity identity(core::CallingIdentity{
                                peer->credentials().uid, peer->credentials().pid});
                        return target.get()->dump(out, argv.data(),
                                                  static_cast<uint32_t>(argv.size()));
                    },
                    [this, peer, connection](binder_status_t status) {
                        sendReply(peer, *connection, status, nullptr);
                    });
            return true;
        }
        default:
            return false;
    }
}

ThreadPool::Served Runtime::serveCall(IncomingCall* call, ThreadPool::Take take) {
    try {
        return serveNext(call, take);
    } catch (const std::bad_alloc&) {
        // Out of memory for the peer's call: its connection goes.
        closeCall(call);
        return {};
    }
}

ThreadPool::Served Runtime::serveNext(IncomingCall* call, ThreadPool::Take take) {
    if (take == ThreadPool::Take::kFromSharedSet) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (incoming_.find(call) == incoming_.end()) return {};
        }
        // The thread that armed the connection may still be inside
        // epoll_ctl: its lock is released once it is out.
        { std::lock_guard<std::mutex> handed_over(call->handoff); }
    }
    // Keeps the descriptor open for as long as this thread may use it.
    const std::shared_ptr<Connection> connection = call->connection;
    ThreadPool::Served served{connection->pollFd(), false, false};
    if (take == ThreadPool::Take::kAwaitNext && !call->bounded_reads) return served;
    if (take == ThreadPool::Take::kSpinNext && !connection->spinForFrame()) return served;
    const ReadResult read = take == ThreadPool::Take::kAwaitNext ? connection->awaitFrameBriefly()
                                                                 : connection->readFrame(false);
    // The rest of a frame, like the next one, comes to this thread.
    if (read == ReadResult::kNoFrame) return served;
    Message message;
    if (read != ReadResult::kFrame ||
        !wire::decodeMessage(connection->frame(), connection->frameSize(), &message) ||
        !handleIncoming(call->peer, connection, message)) {
        closeCall(call);
        return {};
    }
    served.frames = true;
    // The common case: the caller waits for this reply and has sent nothing
    // more. A peer that sent on is served again, frame by frame.
    served.more = connection->hasMoreBuffered();
    return served;
}

void Runtime::releaseCall(IncomingCall* call) {
    // Bytes read already would never make the socket signal.
    if (call->connection->hasMoreBuffered()) {
        pool_.postReady(call);
        return;
    }
    if (!armCall(call, false)) closeCall(call);
}

bool Runtime::armCall(IncomingCall* call, bool first) {
    std::lock_guard<std::mutex> arming(call->handoff);
    return pool_.arm(call->connection->pollFd(), call, first);
}

void Runtime::closeCall(IncomingCall* call) {
    pool_.disarm(call->connection->pollFd());
    std::unique_ptr<IncomingCall> owned;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = incoming_.find(call);
    if (found == incoming_.end()) return;
    owned = std::move(found->second);
    incoming_.erase(found);
}

// ---------------------------------------------------------------------------
// Calls out

std::shared_ptr<Connection> Runtime::callConnection(const std::shared_ptr<Peer>& peer,
                                                    binder_status_t* status, bool* ours) {
    ThreadState& state = threadState();
    // Inside a transaction from this peer: the call goes where the peer's
    // thread waits.
    *ours = false;
    for (auto it = state.inside.rbegin(); it != state.inside.rend(); ++it) {
        if (it->peer == peer.get()) return it->connection;
    }
    *ours = true;
    auto found = state.calls.find(peer->nonce());
    if (found != state.calls.end()) return found->second;
    const CallConnector connector = call_connector_.load(std::memory_order_acquire);
    if (connector == nullptr) {
        *status = STATUS_INVALID_OPERATION;
        return nullptr;
    }
    os::UniqueFd socket =
            connector(peer->nonce(), peer->credentials().pid, peer->credentials().uid, status);
    if (!socket.valid()) return nullptr;
    auto connection = makeConnection(makeSocketChannel(std::move(socket)));
    // A listener that took the connection and then ended it (or never
    // answered) belongs to a process that is gone or going.
    Message message;
    if (!sayHello(*connection, wire::ConnectionRole::kCall, nonce_, {}, &message, status)) {
        // A reply that breaks the protocol; an end or a silence says itself.
        if (*status == STATUS_BAD_VALUE) {
            *status = peer->isDead() ? STATUS_DEAD_OBJECT : STATUS_FAILED_TRANSACTION;
        }
        return nullptr;
    }
    if (message.nonce != peer->nonce()) {
        *status = peer->isDead() ? STATUS_DEAD_OBJECT : STATUS_FAILED_TRANSACTION;
        return nullptr;
    }
    if (message.status != STATUS_OK) {
        *status = message.status;
        return nullptr;
    }
    if (!peer->track(connection)) {
        *status = STATUS_DEAD_OBJECT;
        return nullptr;
    }
    state.calls.emplace(peer->nonce(), connection);
    return connection;
}

binder_status_t Runtime::connectionLost(const std::shared_ptr<Peer>& peer,
                                        const Connection& connection, bool ours) {
    if (connection.cutForStall()) {
        // The peer did not take our frames in time: this connection is
        // gone, the peer may live. The thread's next call dials again.
        if (ours) threadState().calls.erase(peer->nonce());
        return STATUS_TIMED_OUT;
    }
    // Our own connection ends only when the peer does.
    if (ours) peerDied(peer);
    return STATUS_DEAD_OBJECT;
}

binder_status_t Runtime::awaitReply(const std::shared_ptr<Peer>& peer,
                                    const std::shared_ptr<Connection>& connection, bool ours,
                                    AParcel* reply) {
    for (;;) {
        const ReadResult read = connection->readFrame(true);
        if (read == ReadResult::kRefused) {
            // No room for the frame now: the call fails, the connection
            // (with the frame's rest in it) goes, the peer lives on.
            connection->shutdown();
            if (ours) threadState().calls.erase(peer->nonce());
            return STATUS_NO_MEMORY;
        }
        Message message;
        if (read != ReadResult::kFrame ||
            !wire::decodeMessage(connection->frame(), connection->frameSize(), &message)) {
            return connectionLost(peer, *connection, ours);
        }
        if (message.command == Command::kReply) {
            std::vector<StrongBinder> objects = resolveAll(message.objects, peer);
            if (message.status != STATUS_OK) return message.status;
            if (reply == nullptr) return STATUS_OK;
            return receivePayload(*connection, message, std::move(objects), reply);
        }
        // A nested call from the peer, served by this waiting thread.
        if (!handleIncoming(peer, connection, message)) {
            return connectionLost(peer, *connection, ours);
        }
    }
}

binder_status_t Runtime::transact(Proxy& proxy, transaction_code_t code, const AParcel& request,
                                  AParcel* reply, binder_flags_t flags) {
    const std::shared_ptr<Peer>& peer = proxy.peer();
    ThreadState& state = threadState();
    if (peer->isDead()) {
        state.calls.erase(peer->nonce());  // its end of a connection we no longer need
        return STATUS_DEAD_OBJECT;
    }
    if (request.dataSize() > wire::kMaxTransactionSize ||
        request.objects().size() > wire::kMaxObjectsPerTransaction) {
        return STATUS_FAILED_TRANSACTION;
    }
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    if (!oneway && state.depth >= kMaxNestingDepth) return STATUS_FAILED_TRANSACTION;

    std::shared_ptr<Connection> connection;
    bool ours = false;
    if (oneway) {
        connection = peer->control();
        if (!connection) return STATUS_DEAD_OBJECT;
    } else {
        binder_status_t status = STATUS_OK;
        connection = callConnection(peer, &status, &ours);
        if (!connection) return status;
    }

    std::vector<wire::Ticket> tickets;
    if (needsTickets(request.objects(), *peer)) {
        binder_status_t status = issueTickets(request.objects(), *peer, &tickets);
        if (status != STATUS_OK) return status;
    }

    // Build the header and object table in the thread's buffer; the parcel's
    // bytes go from its own storage in the same send.
    std::vector<uint8_t> frame;
    frame.swap(state.buffer);
    frame.clear();
    FrameBuilder builder(&frame);
    builder.begin(Command::kTransaction);
    builder.u64(proxy.id());
    builder.u32(code);
    builder.u32(flags);
    builder.u32(static_cast<uint32_t>(request.dataSize()));
    builder.u32(static_cast<uint32_t>(request.objects().size()));
    binder_status_t status = encodeObjects(builder, request.objects(), *peer, tickets);
    if (status != STATUS_OK) {
        frame.swap(state.buffer);
        return status;
    }
    builder.finish(request.dataSize());
    if (oneway) {
        // Waits while the peer applies back-pressure, up to the bound; then
        // the control connection, and with it the session, is lost.
        const int sent = sendFrameWithin(*connection, frame, request.data(), request.dataSize());
        frame.swap(state.buffer);
        if (sent == 0) return STATUS_OK;
        peerDied(peer);
        return sent == STATUS_TIMED_OUT ? STATUS_TIMED_OUT : STATUS_DEAD_OBJECT;
    }
    status = sendAndAwait(peer, connection, ours, frame, request.data(), request.dataSize(),
                          -1, reply);
    frame.swap(state.buffer);
    return status;
}

binder_status_t Runtime::sendAndAwait(const std::shared_ptr<Peer>& peer,
                                      const std::shared_ptr<Connection>& connection, bool ours,
                                      const std::vector<uint8_t>& frame, const void* extra,
                                      size_t extra_size, int fd, AParcel* reply) {
    ThreadState& state = threadState();
    if (state.depth >= kMaxNestingDepth) return STATUS_FAILED_TRANSACTION;
    if (sendFrameWithin(*connection, frame, extra, extra_size, fd) != 0) {
        return connectionLost(peer, *connection, ours);
    }
    ++state.depth;
    binder_status_t status = STATUS_OK;
    try {
        status = awaitReply(peer, connection, ours, reply);
    } catch (const std::bad_alloc&) {
        // Out of memory for the reply (or a nested call): the call fails and
        // its connection, in an unknown place of the stream, goes.
        connection->shutdown();
        if (ours) state.calls.erase(peer->nonce());
        status = STATUS_NO_MEMORY;
    }
    --state.depth;
    return status;
}

binder_status_t Runtime::ping(Proxy& proxy) {
    const std::shared_ptr<Peer>& peer = proxy.peer();
    if (peer->isDead()) return STATUS_DEAD_OBJECT;
    binder_status_t status = STATUS_OK;
    bool ours = false;
    std::shared_ptr<Connection> connection = callConnection(peer, &status, &ours);
    if (!connection) return status;
    std::vector<uint8_t> frame;
    FrameBuilder builder(&frame);
    builder.begin(Command::kPing);
    builder.u64(proxy.id());
    builder.finish();
    return sendAndAwait(peer, connection, ours, frame, nullptr, 0, -1, nullptr);
}

binder_status_t Runtime::dump(Proxy& proxy, int fd, const char** args, uint32_t count) {
    const std::shared_ptr<Peer>& peer = proxy.peer();
    if (peer->isDead()) return STATUS_DEAD_OBJECT;
    if (fd < 0 || count > wire::kMaxDumpArgs || (count > 0 && args == nullptr)) {
        return STATUS_BAD_VALUE;
    }
    std::vector<uint8_t> frame;
    FrameBuilder builder(&frame);
    builder.begin(Command::kDump);
    builder.u64(proxy.id());
    builder.u32(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* arg = args[i] != nullptr ? args[i] : "";
        const size_t size = std::strlen(arg);
        if (size > wire::kMaxDumpArgSize) return STATUS_BAD_VALUE;
        builder.u32(static_cast<uint32_t>(size));
        builder.bytes(arg, size);
    }
    builder.finish();
    binder_status_t status = STATUS_OK;
    bool ours = false;
    std::shared_ptr<Connection> connection = callConnection(peer, &status, &ours);
    if (!connection) return status;
    return sendAndAwait(peer, connection, ours, frame, nullptr, 0, fd, nullptr);
}

}  // namespace hwsched::runtime
