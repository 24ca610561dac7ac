/*
 * The process's binder runtime: its peers, the tables of objects that travel
 * between processes, the event loop and the thread pool, and the paths of a
 * transaction in both directions.
 *
 * Threads and connections
 *   - A thread that makes a two-way call to a peer sends it on its own call
 *     connection to that peer (made on first use, kept until the thread
 *     ends) and itself reads the reply there. While it waits it also serves
 *     any transaction the peer sends on that connection: a nested call back
 *     into this process runs on the waiting thread.
 *   - A thread that serves a transaction from a peer is "inside" the
 *     connection it came on; a call it makes to that peer goes on that
 *     connection, where the peer's waiting thread serves it.
 *   - One-way transactions go on the control connection, so they arrive in
 *     the order they were sent; here they wait in a queue per target object
 *     and run one at a time, on a pool thread (the loop thread when there is
 *     no pool).
 *
 * Lifetime: one instance per process, made on first use and never
 * destroyed, so that its threads may run until the process ends.
 *
 * Where each job's members are defined (paths under runtime/):
 *   runtime.cc                  the instance, its wiring, the loop's tick,
 *                               a peer's death told to every table
 *   handshake/listener.cc       listening sockets, accept, the spare descriptor
 *   handshake/handshake.cc      the hello on both sides, call connections dialled
 *   handshake/roots.cc          the objects a hello may ask for by name
 *   peers/identity.cc           who a peer is, and what each side trusts
 *   peers/peer_table.cc         peers by process key
 *   objects/object_refs.cc      references encoded and resolved, the proxy table
 *   incoming/control.cc         control connections read, paused, swept
 *   incoming/oneway.cc          the one-way queues and their bounds
 *   incoming/dispatch.cc        what each command from a peer does, the reply
 *   incoming/pool_calls.cc      call connections the pool serves
 *   incoming/thread_state.cc    what a thread is inside of; a transaction run
 *   call_out.cc                 calls from this thread, and their replies
 *   transfer.cc                 references passed on to a third process
 *   diagnostics.cc              the stats and monitor connections
 */
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/strong_binder.h"
#include "os/unique_fd.h"
#include "runtime/event_loop.h"
#include "runtime/dump_drain.h"
#include "runtime/export_table.h"
#include "runtime/handshake/listener.h"
#include "runtime/handshake/roots.h"
#include "runtime/incoming/control.h"
#include "runtime/incoming/oneway.h"
#include "runtime/incoming/pool_calls.h"
#include "runtime/limits.h"
#include "runtime/output_flusher.h"
#include "runtime/peer.h"
#include "runtime/peers/peer_table.h"
#include "runtime/proxy.h"
#include "runtime/thread_pool.h"
#include "runtime/ticket_table.h"
#include "transport/connection.h"
#include "transport/shm/shared_region.h"
#include "wire/wire.h"

namespace hwsched::runtime {

class Runtime final : public ProxyCalls {
  public:
    static Runtime& get();

    uint64_t nonce() const { return nonce_; }
    uint64_t key() const { return key_; }
    ThreadPool& pool() { return pool_; }
    ExportTable& exports() { return exports_; }
    TicketTable& tickets() { return tickets_; }

    // Client side of a lookup: says hello on a socket connected to a
    // listener of another process, naming the instance wanted. On success
    // *root holds the instance's object (one strong reference) or null.
    // With a redemption (and no name), *root is the object redeemed, or null
    // when the owner refused the ticket. `trust`, when given, decides on
    // the process that answered (as the kernel attached its credentials to
    // the reply) before anything of it is recorded: a status other than OK
    // is the lookup's.
    using AnswererCheck = binder_status_t (*)(std::string_view name, const PeerCredentials& answerer);
    [[nodiscard]] binder_status_t greet(os::UniqueFd socket, const std::string& name,
                                        core::StrongBinder* root,
                                        const wire::Redemption* redemption = nullptr,
                                        AnswererCheck trust = nullptr);

    // Serving side: accepts connections on a listening socket from now on.
    // The socket stays open as long as the process (or until unlisten).
    [[nodiscard]] binder_status_t listen(os::UniqueFd listener, uint64_t* watch);
    void unlisten(uint64_t watch);

    // The objects that hellos may ask for by instance name.
    void setRoot(const std::string& name, AIBinder* binder) { roots_.set(name, binder); }
    void removeRoot(const std::string& name) { roots_.remove(name); }
    core::StrongBinder root(const std::string& name) { return roots_.find(name); }

    // The proxy's paths.
    [[nodiscard]] binder_status_t transact(Proxy& proxy, transaction_code_t code,
                                           const AParcel& request, AParcel* reply,
                                           binder_flags_t flags) override;
    [[nodiscard]] binder_status_t ping(Proxy& proxy) override;
    [[nodiscard]] binder_status_t dump(Proxy& proxy, int fd, const char** args,
                                       uint32_t count) override;
    void proxyGone(Proxy* proxy) override;

    // The peers this process keeps a record of (for tests).
    size_t peerCount() { return peers_.size(); }

    // What the one-way queues hold in total, the most one peer's queue has
    // held, and the control connections paused for either bound:
    // what a test or a diagnostic reads to see the back-pressure at work.
    struct OneWayPressure {
        uint32_t queued = 0;
        size_t queued_bytes = 0;
        uint32_t most_queued = 0;
        size_t most_queued_bytes = 0;
        size_t paused = 0;
    };
    OneWayPressure oneWayPressure();
    // Lowers the total bound on queued one-way bytes (kMaxQueuedOneWayBytesTotal),
    // so that a test reaches it with a few small peers.
    void setQueuedOneWayBytesBoundForTesting(size_t bound) { oneway_.setTotalBytesBound(bound); }

    // What this process did as the owner of objects passed on: ticket
    // notices kept, exchanges served for redemptions (kRedeem, or a hello
    // that carried one), tickets spent by a holder that had a proxy already;
    // and the redemptions parked now.
    struct PassOnCounts {
        uint64_t notices = 0;
        uint64_t exchanges = 0;
        uint64_t spent = 0;
        size_t parked = 0;
    };
    PassOnCounts passOnCounts() const {
        return {ticket_notices_.load(), ticket_exchanges_.load(), tickets_spent_.load(),
                parked_count_.load()};
    }
    // While held, the loop reads no control connection of its own accord:
    // only a redemption that looks for its ticket reads its issuer's. A test
    // holds a notice unread this way, to redeem before it is read.
    void holdControlReadsForTesting(bool hold);

    // What this runtime can say about itself, as one JSON object: peers and
    // their connections, transactions, one-way queues, references, the
    // monitor (runtime/diagnostics.cc). What `hwsched stats` shows.
    std::string statsReport();

    // Set once the process listens for calls; call connections to a peer
    // (its key, and its pid that names its listener in the registry) are
    // made to the directory and name that the registry gives.
    using CallConnector = os::UniqueFd (*)(uint64_t peer_key, pid_t peer_pid, uid_t peer_uid,
                                           binder_status_t* status);
    // Every lookup sets it, from whatever thread makes the lookup.
    void setCallConnector(CallConnector connector) {
        call_connector_.store(connector, std::memory_order_release);
    }

    // Decides, before anything of a new connection's peer runs, whether it
    // may reach `instance` (empty: a call connection, or a lookup of no
    // instance, which reach whatever this process serves). A status other
    // than OK is sent to the peer as the hello's refusal. None: everyone may.
    using AccessCheck = binder_status_t (*)(std::string_view instance,
                                            const PeerCredentials& peer);
    void setAccessCheck(AccessCheck check) { access_check_.store(check); }

  private:
    Runtime();

    [[nodiscard]] bool armCall(IncomingCall* call, bool first);

    // A connection over channel whose queued frames the loop sends.
    std::shared_ptr<Connection> makeConnection(std::unique_ptr<Channel> channel,
                                               const ReceiveOptions& options = {});

    // Peers.
    // The session `session` of the process the kernel names in credentials
    // (its key), recorded now when unknown; null for none: this runtime
    // itself, no session, or a process the kernel could not name.
    std::shared_ptr<Peer> peerFor(uint64_t session, const PeerCredentials& credentials);
    // Ends the peer's session once, from any thread. What it sent on its
    // control connections before it ended is read first, on the loop
    // (finishDeath()), and only then do what it held of ours and the tickets
    // it was to redeem go, and its proxies' death links run: a ticket notice
    // it sent just before it died keeps its object alive for the holder.
    void peerDied(const std::shared_ptr<Peer>& peer);
    void finishDeath(const std::shared_ptr<Peer>& peer,
                     const std::vector<std::shared_ptr<Connection>>& controls);

    // Objects crossing the wire.
    // tickets: from noticeTickets() for the same objects, or empty when
    // needsTickets() said none are needed.
    [[nodiscard]] binder_status_t encodeObjects(wire::FrameBuilder& builder,
                                                const std::vector<core::StrongBinder>& objects,
                                                Peer& peer,
                                                const std::vector<wire::Ticket>& tickets);
    void encodeRef(wire::FrameBuilder& builder, AIBinder* binder, Peer& peer);
    core::StrongBinder resolve(const wire::ObjectRef& ref, const std::shared_ptr<Peer>& peer);
    std::vector<core::StrongBinder> resolveAll(const std::vector<wire::ObjectRef>& refs,
                                               const std::shared_ptr<Peer>& peer);
    core::StrongBinder proxyFor(const std::shared_ptr<Peer>& peer, uint64_t id,
                                std::string_view descriptor);
    // The peer with this key died: the death links of its proxies are
    // taken now and told on the loop thread.
    void handOverDeathLinks(uint64_t peer_key);

    // References passed on to a third process (runtime/transfer.cc).
    // Whether any of objects is a proxy to another process than target.
    static bool needsTickets(const std::vector<core::StrongBinder>& objects, const Peer& target);
    // Draws a ticket for target for each such proxy and tells its owner of
    // it (kTicketNotice, sent before this returns); called before any frame
    // is built. Entries of other objects stay zero.
    [[nodiscard]] binder_status_t noticeTickets(const std::vector<core::StrongBinder>& objects,
                                                const Peer& target,
                                                std::vector<wire::Ticket>* tickets);
    // The owner's side, on peer's control connection (loop thread): keeps a
    // notice's ticket; takes a spent one back.
    void keepTicket(const std::shared_ptr<Peer>& peer, const wire::Message& message);
    void spendTicket(const std::shared_ptr<Peer>& peer, const wire::Message& message);
    // Answers kRedeem from peer, at once or from the loop.
    void serveRedeem(const std::shared_ptr<Peer>& peer,
                     const std::shared_ptr<Connection>& connection, const wire::Message& message);
    // The object a kThirdPartyObject from sender names, or null.
    core::StrongBinder redeem(const wire::ObjectRef& ref, const std::shared_ptr<Peer>& sender);
    // Redeems by a hello to the owner's process listener (found by pid).
    core::StrongBinder redeemByHello(uint64_t owner, pid_t pid, const wire::Redemption& asked);
    void expireTickets();

    // A redemption waiting for its answer: the object, or null (refused).
    struct Redeeming {
        wire::Redemption asked;
        TicketTable::Holder redeemer;
        std::function<void(ndk::SpAIBinder)> answer;
        TicketTable::Clock::time_point until{};
        // Counts it against the redeemer's undecided ones while it lives.
        std::shared_ptr<void> counted{};
    };
    // A token that counts one more undecided redemption of peer until its
    // last copy goes; null when peer has kMaxUndecidedRedemptionsPerPeer.
    static std::shared_ptr<void> countUndecided(const std::shared_ptr<Peer>& peer);
    // Loop thread: whether a redemption of redeemer's may park, within its
    // share of the parked ones and its user's.
    bool mayPark(const TicketTable::Holder& redeemer) const;
    // Loop thread: the parked redemptions of the dead peer's process (its key)
    // go unanswered.
    void dropParkedOf(uint64_t redeemer);
    // Loop thread. Answers from the table when the ticket is there; else
    // reads what waits on the issuer's control connections (its notice was
    // sent before the frame that reached the redeemer, so it is there by
    // now) and answers; an issuer paused or ending parks it.
    void settleRedemption(Redeeming redeeming);
    // Loop thread: whether the ticket is kept now; if so, answered.
    bool answerIfKept(Redeeming& redeeming);
    // Loop thread: reads what waits on the control connections of the
    // process with key `issuer`; false when one of them is paused or not
    // read by the loop yet (not all was read).
    bool readIssuer(uint64_t issuer);
    // Whether a peer of that process has a control connection the loop
    // does not read yet.
    bool startingControls(uint64_t process);
    // Loop thread: answers the parked redemptions of issuer, whose control
    // connections have been read up to what waits (or to their end: gone).
    void settleParked(uint64_t issuer, bool gone);
    void expireParked(TicketTable::Clock::time_point now);

    // Calls out.
    // The connection a two-way call to peer goes on; *ours tells whether it
    // is this thread's own (else the one it serves a call from).
    std::shared_ptr<Connection> callConnection(const std::shared_ptr<Peer>& peer,
                                               binder_status_t* status, bool* ours);
    // A new call connection to peer (runtime/handshake/handshake.cc): dialled
    // through the call connector, greeted, its answer checked, tracked by
    // the peer. Null, with *status, when any step fails.
    std::shared_ptr<Connection> dialCall(const std::shared_ptr<Peer>& peer,
                                         binder_status_t* status);
    // Sends a two-way frame and waits for its reply, serving nested calls.
    [[nodiscard]] binder_status_t sendAndAwait(const std::shared_ptr<Peer>& peer,
                                               const std::shared_ptr<Connection>& connection,
                                               bool ours, const std::vector<uint8_t>& frame,
                                               const void* extra, size_t extra_size, int fd,
                                               AParcel* reply);
    // A two-way frame with no parcel (a ping, a dump, with fd or -1) sent on
    // the connection callConnection() picks; its reply's status.
    [[nodiscard]] binder_status_t callWithoutPayload(const std::shared_ptr<Peer>& peer,
                                                     const std::vector<uint8_t>& frame, int fd);
    // What a call whose connection failed under it returns: STATUS_TIMED_OUT
    // when the peer did not take our frames in time (the connection is
    // dropped), else STATUS_DEAD_OBJECT (our own connection ends only with
    // the peer, which is then dead).
    [[nodiscard]] binder_status_t connectionLost(const std::shared_ptr<Peer>& peer,
                                                 const Connection& connection, bool ours);
    [[nodiscard]] binder_status_t awaitReply(const std::shared_ptr<Peer>& peer,
                                             const std::shared_ptr<Connection>& connection,
                                             bool ours, AParcel* reply);

    // Serving. handleIncoming() returns false when the connection must close.
    [[nodiscard]] bool handleIncoming(const std::shared_ptr<Peer>& peer,
                                      const std::shared_ptr<Connection>& connection,
                                      const wire::Message& message);
    binder_status_t runTransaction(const std::shared_ptr<Peer>& peer, AIBinder* target,
                                   transaction_code_t code, AParcel& request, AParcel* reply,
                                   binder_flags_t flags);
    void sendReply(const std::shared_ptr<Peer>& peer, Connection& connection,
                   binder_status_t status, const AParcel* reply);
    // Serves the next frame that has come on a call connection, or (take
    // kAwaitNext) waits for it within kKeptConnectionWait first. The thread
    // keeps the connection unless it closed it.
    ThreadPool::Served serveCall(IncomingCall* call, ThreadPool::Take take);
    ThreadPool::Served serveNext(IncomingCall* call, ThreadPool::Take take);
    // Gives a kept connection back to the pool's shared set.
    void releaseCall(IncomingCall* call);
    void closeCall(IncomingCall* call);

    // Answers a kStats, kMonitor or kDescribe hello (naming `name`) on
    // `connection` (runtime/diagnostics.cc).
    void serveDiagnostics(const std::shared_ptr<Connection>& connection,
                          wire::ConnectionRole role, std::string_view name);

    // The loop's connections.
    void onAcceptable(int listener, uint64_t watch);
    // Twice a second on the loop thread: the stall sweep, the spare
    // descriptor taken again, paused listeners watched again.
    void tick();
    // The handlers below catch an allocation failure on a path that a peer
    // drives and end that peer's connection (or session) for it.
    void onHelloReadable(const std::shared_ptr<Connection>& connection,
                         const std::shared_ptr<uint64_t>& watch);
    void acceptHello(const std::shared_ptr<Connection>& connection,
                     const std::shared_ptr<uint64_t>& watch);
    // STATUS_OK, or the errno status of the loop's failure (the peer is
    // then taken for dead).
    // The reply to a lookup hello, with object as its root, and the
    // connection made a control one.
    void answerLookup(const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<Peer>& peer,
                      std::optional<transport::shm::SharedRegion> region,
                      core::StrongBinder object);
    // Called after watchControl() for a control connection that a hello has
    // just made (and controlStarting() before the peer could send on it):
    // once the loop reads it, the peer's redemptions that waited are decided.
    void controlWatched(const std::shared_ptr<Peer>& peer);
    binder_status_t watchControl(const std::shared_ptr<Peer>& peer,
                                 const std::shared_ptr<Connection>& connection);
    void onControlReadable(const std::shared_ptr<Peer>& peer,
                           const std::shared_ptr<Connection>& connection,
                           const std::shared_ptr<uint64_t>& watch);
    void readControl(const std::shared_ptr<Peer>& peer,
                     const std::shared_ptr<Connection>& connection,
                     const std::shared_ptr<uint64_t>& watch);
    // Reads and handles the frames that wait on a control connection.
    // mind_pause: stop (kPaused, the connection recorded as paused) at the
    // peer's one-way bounds.
    enum class ControlRead { kDrained, kPaused, kDetached, kEnded };
    ControlRead readWaiting(const std::shared_ptr<Peer>& peer,
                            const std::shared_ptr<Connection>& connection, bool mind_pause);
    // Ends the loop's watch of a control connection.
    void stopControl(const std::shared_ptr<uint64_t>& watch);
    // The loop's first look at a control connection it watches.
    void startControl(const std::shared_ptr<Peer>& peer,
                      const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<uint64_t>& watch);
    void sweepStalled();

    // Resumes the control connections paused for peers that are below
    // their one-way bounds now (what the one-way queues call after a job).
    void resumePaused();

    // One-way transactions (the queues are oneway_).
    using OneWayJob = OneWayQueues::Job;
    // Decodes a one-way transaction from peer into a job and queues it;
    // false when the peer lied.
    [[nodiscard]] bool enqueueOneWay(const std::shared_ptr<Peer>& peer,
                                     const wire::Message& message);
    // Runs a job the queues took, on the thread that drains them.
    void runOneWay(OneWayJob& job);
    bool oneWayFull(const Peer& peer) const { return oneway_.full(peer); }
    // (runtime/transfer.cc) Redeems the references passed on in a queued one-way transaction, from
    // the thread that runs it: the loop that queued it never waits for a
    // third process.
    void redeemQueued(OneWayJob& job);

    // Locks. Each job keeps its own: exports_, tickets_, listeners_, roots_,
    // peers_, oneway_, incoming_, watched_, pool_, loop_ and flusher_ lock
    // inside themselves, as each Peer and Connection does; the runtime's own
    // is proxies_mutex_ below. No two of them are held together (under
    // watched_'s only the queues' counts, a connection's stall clock and a
    // poll of its channel are read, under proxies_mutex_ only proxies'
    // counts), with one order only: an IncomingCall's handoff lock is taken
    // before the pool's (armCall). None of watched_'s, the queues' or
    // proxies_mutex_ is held while a transaction, a destroy callback or a
    // one-way job runs; roots_ releases the object that set() replaces under
    // its lock.
    // The session number this runtime says in its hellos, and its process's
    // key (runtime/peers/identity.h).
    const uint64_t nonce_;
    const uint64_t key_;
    EventLoop loop_;
    // Loop thread only: the control connections the loop watches, the
    // redemptions parked, the test's hold.
    struct ControlWatch {
        std::shared_ptr<Peer> peer;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<uint64_t> watch;
    };
    std::vector<ControlWatch> control_watches_;
    std::vector<Redeeming> parked_;
    bool control_reads_held_ = false;
    std::atomic<uint64_t> ticket_notices_{0};
    std::atomic<uint64_t> ticket_exchanges_{0};
    std::atomic<uint64_t> tickets_spent_{0};
    std::atomic<size_t> parked_count_{0};  // parked_.size(), for any thread
    OutputFlusher flusher_{loop_};
    DumpSlots dump_slots_;
    ThreadPool pool_;
    ExportTable exports_;
    TicketTable tickets_;
    ListeningSockets listeners_;
    NamedRoots roots_;
    PeerTable peers_;
    OneWayQueues oneway_;
    IncomingCalls incoming_;
    WatchedConnections watched_{oneway_};
    std::atomic<CallConnector> call_connector_{nullptr};
    std::atomic<AccessCheck> access_check_{nullptr};

    // Loop thread only: listeners not watched until descriptors free (out
    // of descriptors, with no spare either).
    std::vector<uint64_t> paused_listeners_;

    std::mutex proxies_mutex_;  // proxies_ and every Proxy::received()
    std::map<std::pair<uint64_t, uint64_t>, Proxy*> proxies_;  // (peer, id) -> proxy
};

}  // namespace hwsched::runtime
