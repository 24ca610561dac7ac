// A call from this thread to another process: the connection it goes on,
// the frame, the send, and the wait for the reply while nested calls from
// the peer are served on this thread.

#include <memory>
#include <new>
#include <vector>

#include "parcel/parcel.h"
#include "runtime/incoming/dispatch.h"
#include "runtime/incoming/thread_state.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "transport/frame_send.h"
#include "transport/out_of_memory.h"
#include "transport/received.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::Command;
using wire::FrameBuilder;
using wire::Message;

}  // namespace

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
    auto found = state.calls.find(peer->key());
    if (found != state.calls.end()) return found->second;
    std::shared_ptr<Connection> connection = dialCall(peer, status);
    if (!connection) return nullptr;
    state.calls.emplace(peer->key(), connection);
    return connection;
}

binder_status_t Runtime::connectionLost(const std::shared_ptr<Peer>& peer,
                                        const Connection& connection, bool ours) {
    if (connection.cutForStall()) {
        // The peer did not take our frames in time: this connection is
        // gone, the peer may live. The thread's next call dials again.
        if (ours) threadState().calls.erase(peer->key());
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
        Message message;
        const Received received = judgeRead(connection->readFrame(true), *connection, &message);
        if (received == Received::kRefused) {
            // No room for the frame now: the call fails, the connection
            // (with the frame's rest in it) goes, the peer lives on.
            connection->shutdown();
            if (ours) threadState().calls.erase(peer->key());
            return STATUS_NO_MEMORY;
        }
        if (received != Received::kMessage) return connectionLost(peer, *connection, ours);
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
        state.calls.erase(peer->key());  // its end of a connection we no longer need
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
        binder_status_t status = noticeTickets(request.objects(), *peer, &tickets);
        if (status != STATUS_OK) return status;
    }

    // Build the header and object table in the thread's buffer; the parcel's
    // bytes go from its own storage in the same send.
    std::vector<uint8_t> frame;
    frame.swap(state.buffer);
    frame.clear();
    FrameBuilder builder(&frame);
    wire::beginTransaction(builder, proxy.id(), code, flags,
                           static_cast<uint32_t>(request.dataSize()),
                           static_cast<uint32_t>(request.objects().size()));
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
    status = sendAndAwait(peer, connection, ours, frame, request.data(), request.dataSize(), -1,
                          reply);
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
    // Out of memory for the reply (or a nested call): the call fails and its
    // connection, in an unknown place of the stream, goes.
    const binder_status_t status = orEndOnNoMemory(
            [&] { return awaitReply(peer, connection, ours, reply); },
            [&]() -> binder_status_t {
                connection->shutdown();
                if (ours) state.calls.erase(peer->key());
                return STATUS_NO_MEMORY;
            });
    --state.depth;
    return status;
}

binder_status_t Runtime::ping(Proxy& proxy) {
    const std::shared_ptr<Peer>& peer = proxy.peer();
    if (peer->isDead()) return STATUS_DEAD_OBJECT;
    std::vector<uint8_t> frame;
    wire::buildPing(&frame, proxy.id());
    return callWithoutPayload(peer, frame, -1);
}

binder_status_t Runtime::dump(Proxy& proxy, int fd, const char** args, uint32_t count) {
    const std::shared_ptr<Peer>& peer = proxy.peer();
    if (peer->isDead()) return STATUS_DEAD_OBJECT;
    if (fd < 0 || count > wire::kMaxDumpArgs || (count > 0 && args == nullptr)) {
        return STATUS_BAD_VALUE;
    }
    std::vector<uint8_t> frame;
    if (!wire::buildDump(&frame, proxy.id(), args, count)) return STATUS_BAD_VALUE;
    return callWithoutPayload(peer, frame, fd);
}

binder_status_t Runtime::callWithoutPayload(const std::shared_ptr<Peer>& peer,
                                            const std::vector<uint8_t>& frame, int fd) {
    binder_status_t status = STATUS_OK;
    bool ours = false;
    std::shared_ptr<Connection> connection = callConnection(peer, &status, &ours);
    if (!connection) return status;
    return sendAndAwait(peer, connection, ours, frame, nullptr, 0, fd, nullptr);
}

}  // namespace hwsched::runtime
