#include "runtime/incoming/dispatch.h"

#include <string>
#include <vector>

#include "core/calling_identity.h"
#include "os/unique_fd.h"
#include "runtime/dump_drain.h"
#include "runtime/incoming/thread_state.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "transport/frame_send.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::Command;
using wire::FrameBuilder;
using wire::Message;

// Payloads from this size on take over the frame's storage instead of being
// copied out of it. Below it a copy costs less than the connection's taking
// fresh storage for its next frame.
constexpr size_t kTakeOverPayload = 4096;

// A strong reference of our own to `binder`, for a connection to keep.
Held heldUntilNextFrame(AIBinder* binder) {
    return Held(StrongBinder::retain(binder).release(),
                [](void* object) noexcept { StrongBinder::adopt(static_cast<AIBinder*>(object)); });
}

}  // namespace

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

void Runtime::sendReply(const std::shared_ptr<Peer>& peer, Connection& connection,
                        binder_status_t status, const AParcel* reply) {
    // Tickets first: their notices go to the objects' owners before this
    // reply is built, and may wait for room there.
    std::vector<wire::Ticket> tickets;
    if (status == STATUS_OK && reply != nullptr && needsTickets(reply->objects(), *peer)) {
        status = noticeTickets(reply->objects(), *peer, &tickets);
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
            wire::beginReply(builder, static_cast<uint32_t>(reply->dataSize()),
                             static_cast<uint32_t>(reply->objects().size()));
            status = encodeObjects(builder, reply->objects(), *peer, tickets);
            if (status == STATUS_OK) {
                payload = reply;
                builder.finish(payload->dataSize());
            }
        }
    }
    if (payload == nullptr) {
        frame.clear();
        wire::buildStatusReply(&frame, status);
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
                connection.holdUntilNextFrame(heldUntilNextFrame(object.get()));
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
            ndk::SpAIBinder target = exports_.lookup(message.target, peer->key());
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
        case Command::kRedeem:
            serveRedeem(peer, connection, message);
            return true;
        case Command::kPing: {
            ndk::SpAIBinder target = exports_.lookup(message.target, peer->key());
            if (target.get() == nullptr) return false;
            sendReply(peer, *connection, STATUS_OK, nullptr);
            return true;
        }
        case Command::kDump: {
            ndk::SpAIBinder target = exports_.lookup(message.target, peer->key());
            os::UniqueFd fd = connection->takeReceivedFd();
            if (target.get() == nullptr || !fd.valid()) return false;
            // Kept until the drain has ended (with `finish` below).
            std::shared_ptr<void> slot = dump_slots_.take(peer->process());
            if (!slot) {
                sendReply(peer, *connection, STATUS_WOULD_BLOCK, nullptr);
                return true;
            }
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
                        core::ScopedCallingIdentity identity(callingIdentityOf(*peer));
                        return target.get()->dump(out, argv.data(),
                                                  static_cast<uint32_t>(argv.size()));
                    },
                    [this, peer, connection, slot](binder_status_t status) {
                        sendReply(peer, *connection, status, nullptr);
                    });
            return true;
        }
        default:
            return false;
    }
}

}  // namespace hwsched::runtime
