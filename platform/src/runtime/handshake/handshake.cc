// The hello that starts every connection between two processes, both
// sides: the lookup and the call connection this process dials, the
// acceptor's answer, the role it gives the connection, and the choice of
// transport. Who the other side is comes from the kernel on both sides,
// never from the hello (what each side trusts: runtime/peers/identity.h).

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "os/wait.h"
#include "runtime/answer_bound.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "transport/frame_send.h"
#include "transport/received.h"
#include "transport/out_of_memory.h"
#include "transport/shm/offer.h"
#include "transport/shm/shm_channel.h"
#include "transport/socket_channel.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::buildHello;
using wire::buildPlainHelloReply;
using wire::Command;
using wire::FrameBuilder;
using wire::Message;
using wire::ObjectKind;

// Reads one whole frame, waiting at most timeout for it (os::kWaitForever:
// for good): STATUS_OK, or STATUS_TIMED_OUT when the bound passed first (a
// process that is stopped or wedged: it may yet answer), or
// STATUS_DEAD_OBJECT when the connection ended or broke the protocol.
binder_status_t readFrameWithin(Connection& connection, std::chrono::milliseconds timeout) {
    const bool forever = timeout == os::kWaitForever;
    const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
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
        if (forever) {
            (void)connection.waitReadable(-1);
        } else if (left.count() <= 0 || !connection.waitReadable(static_cast<int>(left.count()))) {
            return STATUS_TIMED_OUT;
        }
    }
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
// took the offer, moves the connection onto the rings. From the reply on,
// connection.credentials() are those of the process that answered, as the
// kernel attached them to the reply. False when no well-formed reply came:
// *status says why. A control hello of no name may carry a redemption
// (runtime/transfer.cc).
bool sayHello(Connection& connection, wire::ConnectionRole role, uint64_t nonce,
              std::string_view name, Message* message, binder_status_t* status,
              const wire::Redemption* redemption = nullptr) {
    // Set before the hello leaves, so that the reply carries its sender's.
    if (const int attesting = connection.startAttesting(); attesting != 0) {
        *status = attesting;
        return false;
    }
    transport::shm::Offer offer = transport::shm::makeOffer();
    const uint32_t offered = offer.region ? wire::kTransportShared : 0;
    std::vector<uint8_t> frame;
    buildHello(&frame, role, nonce, name, offered, redemption);
    // A listener that refuses may close before the hello is sent: its
    // refusal is still there to read.
    (void)sendFrameWithin(connection, frame, nullptr, 0, offer.fd.get());
    offer.fd.reset();
    if (const binder_status_t read = readFrameWithin(connection, helloAnswerBound());
        read != STATUS_OK) {
        *status = read;
        return false;
    }
    const int attested = connection.adoptAttested();
    if (!wire::decodeMessage(connection.frame(), connection.frameSize(), message) ||
        message->command != Command::kHelloReply || (message->transports & ~offered) != 0) {
        *status = STATUS_BAD_VALUE;
        return false;
    }
    // An admission that says nothing of who sent it, or that two processes
    // wrote, is nobody's. A refusal needs no sender: it only ends what it
    // answers (and one sent as the connection was taken, before the hello
    // was read, may have left before the kernel was asked to tell).
    if (message->status == STATUS_OK && attested != 0) {
        *status = attested;
        return false;
    }
    const bool shared =
            message->status == STATUS_OK && (message->transports & wire::kTransportShared) != 0;
    if (shared) useShared(connection, std::move(*offer.region), transport::shm::Side::kConnector);
    if (message->status == STATUS_OK) {
        noteTransport(role == wire::ConnectionRole::kCall ? "call" : "lookup", connection, shared);
    }
    return true;
}

}  // namespace

binder_status_t Runtime::greet(os::UniqueFd socket, const std::string& name, StrongBinder* root,
                               const wire::Redemption* redemption, AnswererCheck trust) {
    auto connection = makeConnection(makeSocketChannel(std::move(socket)));
    Message message;
    binder_status_t status = STATUS_OK;
    if (!sayHello(*connection, wire::ConnectionRole::kControl, nonce_, name, &message, &status,
                  redemption)) {
        return status;
    }
    if (message.status != STATUS_OK) return message.status;
    if (trust != nullptr) {
        if (const binder_status_t trusted = trust(name, connection->credentials()); trusted != STATUS_OK) {
            return trusted;
        }
    }
    std::shared_ptr<Peer> peer = peerFor(message.nonce, connection->credentials());
    if (!peer) return STATUS_BAD_VALUE;
    // Taken for dead, its end not read yet: its death is final.
    if (peer->isDead()) return STATUS_DEAD_OBJECT;
    *root = resolve(message.root, peer);
    if (peer->hasOwnControl()) {
        // This process already has its control connection to the peer; this
        // one only served the lookup.
        std::vector<uint8_t> frame;
        wire::buildDetach(&frame);
        (void)postFrame(*connection, frame);
        return STATUS_OK;
    }
    peer->controlStarting();
    peer->addControl(connection, true);
    const binder_status_t watched = watchControl(peer, connection);
    controlWatched(peer);
    // Not an object whose peer is taken for dead already: the caller learns
    // why (out of descriptors, most likely), not STATUS_DEAD_OBJECT later.
    if (watched != STATUS_OK) *root = StrongBinder();
    return watched;
}

std::shared_ptr<Connection> Runtime::dialCall(const std::shared_ptr<Peer>& peer,
                                              binder_status_t* status) {
    const CallConnector connector = call_connector_.load(std::memory_order_acquire);
    if (connector == nullptr) {
        *status = STATUS_INVALID_OPERATION;
        return nullptr;
    }
    os::UniqueFd socket =
            connector(peer->process(), peer->credentials().pid, peer->credentials().uid, status);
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
    // A refusal says why (from whoever holds the peer's listener: it can
    // only refuse).
    if (message.status != STATUS_OK) {
        *status = message.status;
        return nullptr;
    }
    // Another process under the peer's pid (the peer is gone), or another
    // runtime of it, is not the peer.
    if (connection->credentials().key != peer->process() || message.nonce != peer->session()) {
        *status = peer->isDead() ? STATUS_DEAD_OBJECT : STATUS_FAILED_TRANSACTION;
        return nullptr;
    }
    if (!peer->track(connection)) {
        *status = STATUS_DEAD_OBJECT;
        return nullptr;
    }
    return connection;
}

void Runtime::onHelloReadable(const std::shared_ptr<Connection>& connection,
                              const std::shared_ptr<uint64_t>& watch) {
    orEndOnNoMemory([&] { acceptHello(connection, watch); },
                    [&] {
                        loop_.unwatch(*watch);
                        connection->shutdown();
                    });
}

void Runtime::acceptHello(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<uint64_t>& watch) {
    Message message;
    const Received received = judgeRead(connection->readFrame(false), *connection, &message);
    if (received == Received::kNothingYet) return;
    loop_.unwatch(*watch);  // from here the connection is a control or call one, or gone
    if (received != Received::kMessage || message.command != Command::kHello) {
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
        // A refusal tells nothing of this process's session.
        buildPlainHelloReply(&reply, status, 0);
        (void)postFrame(*connection, reply);
    };
    if (message.version != wire::kProtocolVersion) return refuse(STATUS_BAD_TYPE);
    // Diagnostics show what the process serves: they are admitted as a call
    // connection is, to whatever it serves; a description, as a lookup of
    // the instance it names.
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
        message.role == wire::ConnectionRole::kMonitor ||
        message.role == wire::ConnectionRole::kDescribe) {
        return serveDiagnostics(connection, message.role, message.name);
    }
    // The object asked for is found before the peer is recorded, so that a
    // refused lookup leaves no record behind.
    StrongBinder object;
    if (message.role != wire::ConnectionRole::kCall && !message.name.empty()) {
        object = root(std::string(message.name));
        if (!object) return refuse(STATUS_NAME_NOT_FOUND);
    }
    // The kernel's word on the connector could not be read as it connected:
    // out of descriptors, most likely (one that is gone reads no answer).
    if (connection->credentials().key == 0) return refuse(STATUS_WOULD_BLOCK);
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
        IncomingCall* raw = incoming_.add(std::move(call));
        if (!armCall(raw, true)) closeCall(raw);
        return;
    }
    std::optional<transport::shm::SharedRegion> region = takeShared();
    if (message.redeems) {
        // Connecting and redeeming are one exchange: the reply's root is the
        // object, once the ticket is decided (runtime/transfer.cc).
        ++ticket_exchanges_;
        auto kept =
                std::make_shared<std::optional<transport::shm::SharedRegion>>(std::move(region));
        settleRedemption(
                {{message.target, message.issuer, message.ticket},
                 {peer->process(), connection->credentials().pid, connection->credentials().uid},
                 [this, connection, peer, kept](ndk::SpAIBinder redeemed) {
                     answerLookup(connection, peer, std::move(*kept),
                                  StrongBinder::adopt(redeemed.release()));
                 }});
        return;
    }
    answerLookup(connection, peer, std::move(region), std::move(object));
}

void Runtime::answerLookup(const std::shared_ptr<Connection>& connection,
                           const std::shared_ptr<Peer>& peer,
                           std::optional<transport::shm::SharedRegion> region,
                           StrongBinder object) {
    std::vector<uint8_t> reply;
    FrameBuilder builder(&reply);
    wire::beginHelloReply(builder, STATUS_OK, nonce_, region ? wire::kTransportShared : 0);
    if (object) {
        encodeRef(builder, object.get(), *peer);
    } else {
        builder.objectRef(ObjectKind::kNull, 0, {});
    }
    builder.finish();
    // From before the reply leaves: the peer may send on this connection
    // (a ticket notice) as soon as it has the reply, before the loop reads
    // the connection.
    peer->controlStarting();
    if ((region ? sendFrameWithin(*connection, reply, nullptr, 0)
                : postFrame(*connection, reply)) != 0) {
        peer->controlStarted();
        // The peer is gone before it could have counted the reference.
        peerDied(peer);
        return;
    }
    if (region) useShared(*connection, std::move(*region), transport::shm::Side::kAcceptor);
    noteTransport("served lookup", *connection, region.has_value());
    peer->addControl(connection, false);
    (void)watchControl(peer, connection);
    controlWatched(peer);
}

}  // namespace hwsched::runtime
