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
 *   1. Before the frame to C is built, B draws a ticket (128 random bits)
 *      and tells A of it with kTicketNotice on its control connection to A:
 *      "I hold X (A's id), and I am giving it to the process with key K,
 *      pid P, uid U with this ticket" (C as the kernel names it on B's
 *      connection to C: runtime/peers/identity.h). No answer is awaited, but the
 *      notice is sent (in the socket or the ring, not queued in our memory)
 *      before B goes on. The control connection is ordered, so the notice
 *      reaches A ahead of any later release of X by B there, and ahead of
 *      the end of the stream when B dies right after sending.
 *   2. A, reading the notice, checks that B holds X and keeps the ticket
 *      with a strong reference of its own to X. From here X lives by the
 *      ticket: B may drop its proxy or die.
 *   3. B sends X to C as kThirdPartyObject: A's key and pid, X's id, the
 *      ticket.
 *   4. C, reading the frame, redeems the ticket with A before the parcel is
 *      handed on (for a one-way transaction, on the thread that runs it, so
 *      that the event loop that read it never waits for A), naming B as the
 *      issuer:
 *        - C holds a proxy for (A, X's id) already: it takes that one, and
 *          tells A the ticket is spent with kTicketSpent on its control
 *          connection. No exchange.
 *        - C knows A: kRedeem on its call connection to A. One exchange.
 *        - C knows no A: it connects to A's process listener, which C finds
 *          in the registry directory by the pid that B's connection to A
 *          gave, and says a control hello of no name that carries the
 *          redemption; the reply's root is X (the process that answers
 *          must be A, by its key). Connecting and redeeming are one exchange, and the
 *          connection stays as C's control connection to A, which carries
 *          C's later one-way calls and releases, and whose end is the death
 *          of either for the other.
 *   5. A takes the ticket out of its table when it is outstanding for that
 *      object and for exactly the redeeming process: the key, pid and uid
 *      the kernel gave for its connection, each as B named them. A then answers with X as kSenderObject, counted for C
 *      as for any reference A sends C, and drops the ticket's own reference.
 *      C makes (or finds) its one proxy for (A, X's id) as for any object A
 *      sends it.
 *
 * The race between B's notice and C's redemption
 *   They reach A on different connections, so A may read C's redemption
 *   first. But B sent its notice into A's receive queue before it sent X to
 *   C, so the notice waits there by the time the redemption arrives. A
 *   redemption that names a ticket A does not know is therefore decided on
 *   A's event loop after A has read what waits on the issuer's control
 *   connections up to "nothing more is waiting" (or their end, when B is
 *   gone): then the ticket is kept, or it never will be, and C is answered
 *   STATUS_BAD_VALUE. No timing guess decides it. While B's connection is
 *   paused for one-way back-pressure, what waits there is not read: the
 *   redemption is parked (at most kMaxParkedRedemptions, for at most
 *   kParkedRedemptionWait) and decided once the connection has been read
 *   again, or B has ended; past the bound (or the redeeming process's share
 *   of it, kMaxParkedRedemptionsPerProcess, or its user's) the ticket is refused, as
 *   it is at once for a redeemer with kMaxUndecidedRedemptionsPerPeer
 *   undecided already; a redeemer's parked ones go when it dies. When B
 *   dies, A reads what waits on B's control connections before it lets go
 *   of what B held, so a notice B sent just before dying is kept.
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
 *     on its first redemption, and any other process (another key, pid or
 *     uid) is refused. Bits that name an outstanding ticket never replace
 *     it. A process can therefore reach only objects given to it, and a
 *     forged, stale, replayed or stolen ticket is answered STATUS_BAD_VALUE
 *     with nothing kept: C's entry stays unresolved and reading it fails
 *     with STATUS_BAD_VALUE. C's connections to A are accepted (or refused)
 *     by A as any other peer's are.
 *   - A ticket nobody redeems: it goes when A sees its holder die (A knew
 *     it as a peer, or its pid is gone, checked on the loop's tick), within
 *     kDeadIssuerTicketLifetime of B's death, and at the latest after
 *     kTicketLifetime. B's process may have kMaxTicketsPerIssuer outstanding
 *     at once (however many peers it appears as),
 *     B's user (when it is not A's) kMaxTicketsPerOtherUser, and all
 *     issuers together kMaxTickets; a notice past that is dropped, and its
 *     ticket refused.
 *   - Cost: two-process paths are untouched. Passing on costs B no
 *     exchange with A (one frame sent), and C at most one: none when it
 *     held a proxy of X already.
 */

#include <signal.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "parcel/parcel.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::Command;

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

binder_status_t Runtime::noticeTickets(const std::vector<StrongBinder>& objects, const Peer& target,
                                       std::vector<wire::Ticket>* tickets) {
    tickets->assign(objects.size(), wire::Ticket{});
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i] || !objects[i].get()->isRemote()) continue;
        auto* proxy = static_cast<Proxy*>(objects[i].get());
        const std::shared_ptr<Peer>& owner = proxy->peer();
        if (owner.get() == &target) continue;
        if (owner->isDead()) return STATUS_DEAD_OBJECT;
        std::shared_ptr<Connection> control = owner->control();
        if (!control) return STATUS_DEAD_OBJECT;
        wire::Ticket& ticket = (*tickets)[i];
        // Unguessable: 128 bits from the kernel's generator, never a counter.
        if (::getrandom(ticket.bytes, wire::kTicketSize, 0) !=
            static_cast<ssize_t>(wire::kTicketSize)) {
            return STATUS_UNKNOWN_ERROR;
        }
        std::vector<uint8_t> frame;
        wire::buildTicketNotice(&frame, proxy->id(), target.process(), target.credentials().pid,
                                target.credentials().uid, ticket);
        // Sent, not queued: the frame to the target may go only once the
        // notice is where the owner will read it, even if we die next.
        iovec iov{frame.data(), frame.size()};
        const int sent = control->sendWithin(&iov, 1, -1, kSendStallTimeout);
        if (sent != 0) {
            // As for a one-way call: the control connection, and with it the
            // session, is lost.
            peerDied(owner);
            return sent == STATUS_TIMED_OUT ? STATUS_TIMED_OUT : STATUS_DEAD_OBJECT;
        }
    }
    return STATUS_OK;
}

void Runtime::keepTicket(const std::shared_ptr<Peer>& peer, const wire::Message& message) {
    // A notice that cannot be kept is dropped: its ticket is then unknown,
    // and refused to whoever redeems it. It costs this process nothing more.
    ndk::SpAIBinder object = exports_.lookup(message.target, peer->key());
    // A ticket for ourselves is no hand-over: our own objects travel as
    // kReceiverObject. (One for the notifier's own process gives it what it
    // holds already.)
    if (object.get() == nullptr || message.holder_key == key_) return;
    ++ticket_notices_;
    const TicketTable::Holder holder{message.holder_key, message.holder_pid, message.holder_uid};
    // Counted per process, as the kernel names it: a process may appear as
    // many peers (sessions).
    const TicketTable::Issuer issuer{peer->process(), peer->credentials().uid};
    (void)tickets_.issue(std::move(object), message.target, issuer, holder,
                         TicketTable::Clock::now() + kTicketLifetime, message.ticket);
}

void Runtime::spendTicket(const std::shared_ptr<Peer>& peer, const wire::Message& message) {
    ++tickets_spent_;
    Redeeming spent{{message.target, message.issuer, message.ticket},
                    {peer->process(), peer->credentials().pid, peer->credentials().uid},
                    // The holder counts through its proxy already: the
                    // ticket's reference just goes.
                    [](ndk::SpAIBinder) {}};
    if (answerIfKept(spent)) return;
    // Past the holder's bound its ticket is left to expire.
    spent.counted = countUndecided(peer);
    if (!spent.counted) return;
    // Decided outside this read of the holder's connection: deciding may
    // read the issuer's.
    loop_.post([this, spent = std::move(spent)]() mutable { settleRedemption(std::move(spent)); });
}

void Runtime::serveRedeem(const std::shared_ptr<Peer>& peer,
                          const std::shared_ptr<Connection>& connection,
                          const wire::Message& message) {
    ++ticket_exchanges_;
    // The answer may come from the loop, after this thread has gone on: the
    // peer waits for it and sends nothing more on this connection meanwhile.
    Redeeming redeeming{{message.target, message.issuer, message.ticket},
                        {peer->process(), peer->credentials().pid, peer->credentials().uid},
                        [this, peer, connection](ndk::SpAIBinder object) {
                            if (object.get() == nullptr) {
                                sendReply(peer, *connection, STATUS_BAD_VALUE, nullptr);
                                return;
                            }
                            std::vector<StrongBinder> objects;
                            objects.push_back(StrongBinder::adopt(object.release()));
                            AParcel reply;
                            const binder_status_t status =
                                    reply.setContents(nullptr, 0, std::move(objects));
                            // The reply counts the object for the peer before
                            // it leaves; the ticket's reference goes with
                            // `reply` after that.
                            sendReply(peer, *connection, status, &reply);
                        }};
    ndk::SpAIBinder object =
            tickets_.redeem(redeeming.asked.ticket, redeeming.asked.id, redeeming.redeemer);
    if (object.get() != nullptr) {
        redeeming.answer(std::move(object));
        return;
    }
    redeeming.counted = countUndecided(peer);
    if (!redeeming.counted) {
        redeeming.answer(nullptr);
        return;
    }
    loop_.post([this, redeeming = std::move(redeeming)]() mutable {
        settleRedemption(std::move(redeeming));
    });
}

bool Runtime::answerIfKept(Redeeming& redeeming) {
    ndk::SpAIBinder object =
            tickets_.redeem(redeeming.asked.ticket, redeeming.asked.id, redeeming.redeemer);
    if (object.get() == nullptr) return false;
    redeeming.answer(std::move(object));
    return true;
}

void Runtime::settleRedemption(Redeeming redeeming) {
    if (answerIfKept(redeeming)) return;
    // Dead or alive: a dead peer stays in the table until its end has been
    // read. The issuer is a process: any session of it may have told.
    const std::vector<std::shared_ptr<Peer>> issuer = peers_.sessionsOf(redeeming.asked.issuer);
    // No such peer (or one whose end has been read): it has told us all it
    // ever will.
    if (issuer.empty()) {
        redeeming.answer(nullptr);
        return;
    }
    const bool read_all = readIssuer(redeeming.asked.issuer);
    if (answerIfKept(redeeming)) return;
    if (read_all && std::none_of(issuer.begin(), issuer.end(),
                                 [](const std::shared_ptr<Peer>& p) { return p->isDead(); })) {
        redeeming.answer(nullptr);
        return;
    }
    // Paused, or its end not read yet: decided when it is.
    if (!mayPark(redeeming.redeemer)) {
        redeeming.answer(nullptr);
        return;
    }
    redeeming.until = TicketTable::Clock::now() + kParkedRedemptionWait;
    parked_.push_back(std::move(redeeming));
    parked_count_.store(parked_.size());
}

bool Runtime::readIssuer(uint64_t issuer) {
    std::vector<ControlWatch> reading;
    for (const ControlWatch& control : control_watches_) {
        if (control.peer->process() == issuer && *control.watch != 0) reading.push_back(control);
    }
    // Reading may settle parked redemptions and answer hellos: they touch
    // control_watches_ only through posted tasks.
    for (const ControlWatch& control : reading) {
        onControlReadable(control.peer, control.connection, control.watch);
    }
    // A connection of the issuer's that the loop does not read yet may hold
    // the notice: not all is read until it is.
    return !watched_.pausesPeer(issuer) && !startingControls(issuer);
}

bool Runtime::startingControls(uint64_t process) {
    const std::vector<std::shared_ptr<Peer>> sessions = peers_.sessionsOf(process);
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const std::shared_ptr<Peer>& peer) { return peer->startingControls(); });
}

void Runtime::settleParked(uint64_t issuer, bool gone) {
    if (parked_.empty()) return;
    if (!gone && watched_.pausesPeer(issuer)) return;
    if (!gone) {
        if (startingControls(issuer)) return;
    }
    std::vector<Redeeming> deciding;
    auto mine = std::stable_partition(parked_.begin(), parked_.end(),
                                      [&](const Redeeming& r) { return r.asked.issuer != issuer; });
    std::move(mine, parked_.end(), std::back_inserter(deciding));
    parked_.erase(mine, parked_.end());
    parked_count_.store(parked_.size());
    for (Redeeming& redeeming : deciding) {
        if (!answerIfKept(redeeming)) redeeming.answer(nullptr);
    }
}

std::shared_ptr<void> Runtime::countUndecided(const std::shared_ptr<Peer>& peer) {
    if (peer->undecided_redemptions.fetch_add(1, std::memory_order_relaxed) >=
        kMaxUndecidedRedemptionsPerPeer) {
        peer->undecided_redemptions.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return std::shared_ptr<void>(peer.get(), [peer](void*) {
        peer->undecided_redemptions.fetch_sub(1, std::memory_order_relaxed);
    });
}

bool Runtime::mayPark(const TicketTable::Holder& redeemer) const {
    if (parked_.size() >= kMaxParkedRedemptions) return false;
    // A process's share, as the kernel names it: it may appear as many peers.
    size_t of_process = 0, of_user = 0;
    for (const Redeeming& parked : parked_) {
        of_process += parked.redeemer.key == redeemer.key;
        of_user += parked.redeemer.uid == redeemer.uid;
    }
    if (of_process >= kMaxParkedRedemptionsPerProcess) return false;
    // In a per-user registry every peer is this process's user.
    return redeemer.uid == ::geteuid() || of_user < kMaxParkedRedemptionsPerOtherUser;
}

void Runtime::dropParkedOf(uint64_t redeemer) {
    // Nobody reads their answers: they go with what they hold.
    parked_.erase(std::remove_if(parked_.begin(), parked_.end(),
                                 [&](const Redeeming& r) { return r.redeemer.key == redeemer; }),
                  parked_.end());
    parked_count_.store(parked_.size());
}

void Runtime::expireParked(TicketTable::Clock::time_point now) {
    std::vector<Redeeming> expired;
    auto late = std::stable_partition(parked_.begin(), parked_.end(),
                                      [&](const Redeeming& r) { return r.until > now; });
    std::move(late, parked_.end(), std::back_inserter(expired));
    parked_.erase(late, parked_.end());
    parked_count_.store(parked_.size());
    for (Redeeming& redeeming : expired) {
        if (!answerIfKept(redeeming)) redeeming.answer(nullptr);
    }
}

StrongBinder Runtime::redeemByHello(uint64_t owner, pid_t pid, const wire::Redemption& asked) {
    const CallConnector connector = call_connector_.load(std::memory_order_acquire);
    if (connector == nullptr) return {};
    binder_status_t status = STATUS_OK;
    // Its user is not known yet: the registry finds it from the process.
    os::UniqueFd socket = connector(owner, pid, static_cast<uid_t>(-1), &status);
    if (!socket.valid()) return {};
    StrongBinder object;
    if (greet(std::move(socket), std::string(), &object, &asked) != STATUS_OK) return {};
    // A listener under the owner's pid whose process the kernel names with
    // another key (a reused pid) is not the owner: what it answered is not X.
    if (!object || !object.get()->isRemote() ||
        static_cast<Proxy*>(object.get())->peer()->process() != owner) {
        return {};
    }
    return object;
}

StrongBinder Runtime::redeem(const wire::ObjectRef& ref, const std::shared_ptr<Peer>& sender) {
    // The sender names its own objects and ours otherwise: a third-party
    // reference to either is a lie.
    if (ref.owner == key_ || ref.owner == sender->process()) return {};
    const wire::Redemption asked{ref.id, sender->process(), ref.ticket};
    std::shared_ptr<Peer> owner = peers_.findProcess(ref.owner);
    if (!owner || owner->isDead()) return redeemByHello(ref.owner, ref.owner_pid, asked);
    std::shared_ptr<Connection> control = owner->control();
    if (control) {
        // Our proxy for (owner, id), if we hold one: the owner counts us for
        // it already, so the ticket is only given back.
        StrongBinder mine;
        {
            std::lock_guard<std::mutex> lock(proxies_mutex_);
            auto found = proxies_.find({owner->key(), ref.id});
            if (found != proxies_.end() && found->second->tryIncStrong()) {
                mine = StrongBinder::adopt(found->second);
            }
        }
        if (mine) {
            std::vector<uint8_t> frame;
            wire::buildRedemption(&frame, Command::kTicketSpent, asked);
            iovec iov{frame.data(), frame.size()};
            // Not waited for: a ticket the owner never reads back expires.
            (void)control->post(&iov, 1);
            return mine;
        }
    }
    binder_status_t status = STATUS_OK;
    bool ours = false;
    std::shared_ptr<Connection> connection = callConnection(owner, &status, &ours);
    if (!connection) return {};
    std::vector<uint8_t> frame;
    wire::buildRedemption(&frame, Command::kRedeem, asked);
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
