/*
 * References passed on: a process hands a third process a reference it holds
 * to another process's object.
 *
 * Names: A owns object X; B holds a proxy to X; B writes it into a parcel for
 * C. What C gets must be a reference to A's X that A itself counts, so that
 * C's calls go to A directly, A sees C's own credentials, and X lives for as
 * long as any process holds it, whatever B does after sending.
 *
 * The exchange
 *   1. Before the frame to C is built, B asks A for a ticket (kIssueTicket
 *      on B's call connection to A, or on the connection B is serving a call
 *      from A on): "I hold X (A's id), and I am giving it to the process with
 *      nonce N, pid P, uid U" (C as B's connection to C names it, its
 *      credentials from the kernel). A checks that B holds X, draws 128
 *      random bits, and keeps the ticket with a strong reference of its own
 *      to X. The answer carries the bits.
 *   2. B sends X to C as kThirdPartyObject: A's nonce and pid, X's id, the
 *      ticket.
 *      From here X lives by the ticket: B may drop its proxy or die.
 *   3. C, reading the frame, redeems the ticket with A before the parcel is
 *      handed on (kRedeem on C's call connection to A; for a one-way
 *      transaction, on the thread that runs it, so that the event loop that
 *      read it never waits for A). When C knows no A,
 *      it first connects to A's process listener, which C finds in the
 *      registry directory by the pid that B's connection to A gave, and
 *      says hello there as for a lookup of no name (A's answer must carry
 *      A's nonce): that makes the control connection between C and A
 *      that carries C's later one-way calls and releases, and whose end is
 *      the death of either for the other.
 *   4. A takes the ticket out of its table when it is outstanding for that
 *      object and for exactly the redeeming process: the nonce its hello
 *      gave and the pid and uid the kernel gave for its connection, each as
 *      B named them. A then answers with X as kSenderObject, counted for C
 *      as for any reference A sends C, and drops the ticket's own reference.
 *      C makes (or finds) its one proxy for (A, X's id) as for any object A
 *      sends it.
 *
 * What that gives
 *   - Identity: C's proxy is the one for (A, id), however X reached C. X
 *     passed back to A is kReceiverObject as before; X passed from C to B
 *     comes to B's existing proxy through its own ticket. (An object that
 *     only tickets held has left A's export table: A's answer then gives it
 *     a new id, under which no process holds a proxy yet.)
 *   - Counting: X is held by A's export table for every process that
 *     redeemed, and by each outstanding ticket. A's destroy callback runs
 *     after the last of them goes, by release, by death or by expiry.
 *   - Death: C's proxy belongs to A, so A's death reaches C's recipients
 *     once, and B's death does not touch it.
 *   - Security: a ticket is 128 random bits known to A, B and C; it is spent
 *     on its first redemption, and any other process (another nonce, pid or
 *     uid) is refused. A process can therefore reach only objects given to
 *     it, and a forged, stale, replayed or stolen ticket is answered
 *     STATUS_BAD_VALUE with nothing kept: C's entry stays unresolved and
 *     reading it fails with STATUS_BAD_VALUE. C's connections to A are
 *     accepted (or refused) by A as any other peer's are.
 *   - A ticket nobody redeems: it goes when A sees its holder die (A knew
 *     it as a peer, or its pid is gone, checked on the loop's tick), and at
 *     the latest after kTicketLifetime. B may have kMaxTicketsPerIssuer
 *     outstanding at once.
 *   - Cost: two-process paths are untouched. Passing on costs B one exchange
 *     with A, and C one, plus the hellos of the connections to A when C had
 *     none.
 */

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "parcel/parcel.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::Command;
using wire::FrameBuilder;

// A holder whose pid is gone can never redeem. A pid that exists may be a
// reused one; the ticket then lives until it expires.
bool pidExists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

}  // namespace

bool Runtime::needsTickets(const std::vector<StrongBinder>& objects, const Peer& target) {
    for (const StrongBinder& object : objects) {
        if (object && object.get()->isRemote() &&
            static_cast<Proxy*>(object.get())->peer().get() != &target) {
            return true;
        }
    }
    return false;
}

binder_status_t Runtime::issueTickets(const std::vector<StrongBinder>& objects, const Peer& target,
                                      std::vector<wire::Ticket>* tickets) {
    tickets->assign(objects.size(), wire::Ticket{});
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i] || !objects[i].get()->isRemote()) continue;
        auto* proxy = static_cast<Proxy*>(objects[i].get());
        const std::shared_ptr<Peer>& owner = proxy->peer();
        if (owner.get() == &target) continue;
        if (owner->isDead()) return STATUS_DEAD_OBJECT;
        binder_status_t status = STATUS_OK;
        bool ours = false;
        std::shared_ptr<Connection> connection = callConnection(owner, &status, &ours);
        if (!connection) return status;
        std::vector<uint8_t> frame;
        FrameBuilder builder(&frame);
        builder.begin(Command::kIssueTicket);
        builder.u64(proxy->id());
        builder.u64(target.nonce());
        builder.i32(target.credentials().pid);
        builder.u32(target.credentials().uid);
        builder.finish();
        AParcel reply;
        status = sendAndAwait(owner, connection, ours, frame, nullptr, 0, -1, &reply);
        if (status != STATUS_OK) return status;
        if (reply.dataSize() != wire::kTicketSize || !reply.objects().empty()) {
            return STATUS_FAILED_TRANSACTION;
        }
        std::memcpy((*tickets)[i].bytes, reply.data(), wire::kTicketSize);
    }
    return STATUS_OK;
}

void Runtime::serveTicket(const std::shared_ptr<Peer>& peer, Connection& connection,
                          const wire::Message& message) {
    // The answer to a request that breaks a rule costs this process nothing
    // beyond the answer itself.
    if (message.command == Command::kIssueTicket) {
        ndk::SpAIBinder object = exports_.lookup(message.target, peer->nonce());
        // A ticket for ourselves or for the asking peer is no hand-over: those
        // references travel as kReceiverObject and kSenderObject.
        if (object.get() == nullptr || message.holder_nonce == nonce_ ||
            message.holder_nonce == peer->nonce()) {
            sendReply(peer, connection, STATUS_BAD_VALUE, nullptr);
            return;
        }
        const TicketTable::Holder holder{message.holder_nonce, message.holder_pid,
                                         message.holder_uid};
        wire::Ticket ticket;
        binder_status_t status =
                tickets_.issue(std::move(object), message.target, peer->nonce(), holder,
                               TicketTable::Clock::now() + kTicketLifetime, &ticket);
        AParcel reply;
        if (status == STATUS_OK) status = reply.setContents(ticket.bytes, wire::kTicketSize, {});
        sendReply(peer, connection, status, &reply);
        return;
    }
    const TicketTable::Holder redeemer{peer->nonce(), peer->credentials().pid,
                                       peer->credentials().uid};
    ndk::SpAIBinder object = tickets_.redeem(message.ticket, message.target, redeemer);
    if (object.get() == nullptr) {
        sendReply(peer, connection, STATUS_BAD_VALUE, nullptr);
        return;
    }
    std::vector<StrongBinder> objects;
    objects.push_back(StrongBinder::adopt(object.release()));
    AParcel reply;
    binder_status_t status = reply.setContents(nullptr, 0, std::move(objects));
    // The reply counts the object for the peer before it leaves; the
    // ticket's reference goes with `reply` after that.
    sendReply(peer, connection, status, &reply);
}

std::shared_ptr<Peer> Runtime::ownerPeer(uint64_t owner, pid_t pid) {
    auto known = [&]() -> std::shared_ptr<Peer> {
        std::shared_ptr<Peer> found = peers_.find(owner);
        return found && !found->isDead() ? found : nullptr;
    };
    if (std::shared_ptr<Peer> peer = known()) return peer;
    const CallConnector connector = call_connector_.load(std::memory_order_acquire);
    if (connector == nullptr) return nullptr;
    binder_status_t status = STATUS_OK;
    // Its user is not known yet: the registry finds it from the process.
    os::UniqueFd socket = connector(owner, pid, static_cast<uid_t>(-1), &status);
    if (!socket.valid()) return nullptr;
    StrongBinder none;
    if (greet(std::move(socket), std::string(), &none) != STATUS_OK) return nullptr;
    // A listener under the owner's pid that answered with another nonce (a
    // reused pid) is not the owner: the lookup by nonce finds nothing then.
    return known();
}

StrongBinder Runtime::redeem(const wire::ObjectRef& ref, const std::shared_ptr<Peer>& sender) {
    // The sender names its own objects and ours otherwise: a third-party
    // reference to either is a lie.
    if (ref.owner == nonce_ || ref.owner == sender->nonce()) return {};
    std::shared_ptr<Peer> owner = ownerPeer(ref.owner, ref.owner_pid);
    if (!owner) return {};
    binder_status_t status = STATUS_OK;
    bool ours = false;
    std::shared_ptr<Connection> connection = callConnection(owner, &status, &ours);
    if (!connection) return {};
    std::vector<uint8_t> frame;
    FrameBuilder builder(&frame);
    builder.begin(Command::kRedeem);
    builder.u64(ref.id);
    builder.bytes(ref.ticket.bytes, wire::kTicketSize);
    builder.finish();
    AParcel reply;
    if (sendAndAwait(owner, connection, ours, frame, nullptr, 0, -1, &reply) != STATUS_OK ||
        reply.objects().size() != 1) {
        return {};
    }
    // The owner answers with an object of its own. Its id may differ from
    // the one the ticket named: an object that no peer held while only the
    // ticket kept it gets a new id when it is sent again, and no process
    // holds a proxy under the old one then.
    const StrongBinder& object = reply.objects()[0];
    if (!object || !object.get()->isRemote() ||
        static_cast<Proxy*>(object.get())->peer() != owner) {
        return {};
    }
    return StrongBinder::retain(object.get());
}

void Runtime::redeemQueued(OneWayJob& job) {
    std::vector<StrongBinder> objects;
    objects.reserve(job.request->objects().size());
    for (const StrongBinder& object : job.request->objects()) {
        objects.push_back(object ? StrongBinder::retain(object.get()) : StrongBinder());
    }
    for (const auto& [index, ref] : job.passed_on) objects[index] = redeem(ref, job.peer);
    const std::vector<uint8_t> data(job.request->data(),
                                    job.request->data() + job.request->dataSize());
    // Same size and count as before: it cannot fail.
    (void)job.request->setContents(data.data(), data.size(), std::move(objects));
}

void Runtime::expireTickets() {
    tickets_.expire(TicketTable::Clock::now(), &pidExists);
}

}  // namespace hwsched::runtime
