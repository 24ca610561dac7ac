/*
 * Limits of the runtime (the protocol's own limits are in wire/wire.h, the
 * transport's in transport/limits.h). Each is a named setting with the
 * reason for its default.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/limits.h"
#include "wire/wire.h"

namespace hwsched::runtime {

// Pool threads beyond the cores of a host buy nothing but stacks and
// contention; 64 is well above any host this runs on.
inline constexpr uint32_t kMaxPoolThreads = 64;
// A pool started without a count: enough for a handful of concurrent
// clients without idling many stacks.
inline constexpr uint32_t kDefaultPoolThreads = 4;

// A pool thread that served a call, while another thread waits in the
// shared set, waits this long for the caller's next request in a blocking
// read (woken by the request itself), before it watches the shared set as
// well. A caller in a loop is back well within it. When the watching thread
// takes work meanwhile, it is the longest the pool runs a thread short, so
// it is kept to a few round trips. The kernel counts a socket's receive
// timeout in clock ticks: in effect the wait ends within one tick (4 ms at
// 250 Hz), which is why the last thread out of the shared set never waits
// in such a read.
inline constexpr std::chrono::microseconds kKeptConnectionWait{200};

// Connections one process accepts at once (all peers together). Each is a
// descriptor, and the usual soft limit is 1024 per process; half of it leaves
// room for everything else the process opens.
inline constexpr uint32_t kMaxAcceptedConnections = 512;
// The share of them that one peer process may hold. A well-behaved client
// holds one control connection plus one call connection per calling thread;
// a quarter of the limit is far above that, and leaves three quarters to
// everyone else however one process behaves.
inline constexpr uint32_t kMaxAcceptedPerProcess = kMaxAcceptedConnections / 4;
// The share of them that the processes of one other user may hold together,
// so that a user cannot lock the others out of a service that serves many
// users by starting many processes. This process's own user is not held to
// it: in a per-user registry every peer is that user.
inline constexpr uint32_t kMaxAcceptedPerOtherUser = kMaxAcceptedConnections / 2;

// The largest frame body a connection may send before its hello has been
// accepted. A hello is 24 bytes, an instance name of at most 255 and a
// redemption of 32; until
// then the peer is nobody, so it may not make us hold more.
inline constexpr uint32_t kMaxHelloFrameBody = 512;

// A call that calls back that calls back... Each level holds a thread on both
// sides and a stack frame chain; 32 levels is far beyond any sound design and
// stops a runaway recursion before it exhausts the stacks.
inline constexpr uint32_t kMaxNestingDepth = 32;

// One-way transactions a peer may have waiting to run in this process. Past
// it, its control connection is not read until some have run, so the sender
// blocks in its send: back-pressure instead of unbounded memory.
inline constexpr uint32_t kMaxQueuedOneWayPerPeer = 256;
inline constexpr size_t kMaxQueuedOneWayBytesPerPeer = 8u << 20;
// The same in total over all peers. Many processes are many peers (a
// process is one, by its kernel key), which the per-peer bound alone would
// let hold about 1 GiB.
// Past this, a peer that has one-way transactions queued is paused as for
// its own bound; one with nothing queued is still read, so a flooding
// process cannot hold back the others' one-ways for long.
inline constexpr size_t kMaxQueuedOneWayBytesTotal = 32u << 20;
// The bytes that the sessions of one process together may have waiting,
// counted as the total is: a session with some queued is paused while its
// process is at this bound. Half the total, so that one process that opens
// many sessions leaves the other half to the rest.
inline constexpr size_t kMaxQueuedOneWayBytesPerProcess = kMaxQueuedOneWayBytesTotal / 2;
// Emptied one-way requests kept for the next ones, and the largest payload
// whose parcel is kept (a kept parcel keeps its storage): a full queue of
// one peer's small one-ways, so that a stream's burst between two drains
// comes back whole, and at most 128 KiB of storage held.
inline constexpr size_t kSpareOneWayParcels = kMaxQueuedOneWayPerPeer;
// Finished small one-way jobs (payload up to kSpareOneWayParcelBytes) of a
// peer leave its counts (and the totals) up to this many at a time, as a
// drain runs a burst: the loop adds to the same counters for every job it
// queues, and each side's change took their cache lines from the other's
// core. A paused peer waits for at most this many more jobs before it is
// read again; what they hold of the total bound is at most 7.5 KiB.
inline constexpr uint32_t kOneWayCountedTogether = 16;
inline constexpr size_t kSpareOneWayParcelBytes = 512;

// A peer that starts a frame (or a new connection that does not say hello,
// or a call connection that does not send its first call after the hello)
// and then stops has this long to finish before it loses the connection. It
// is long enough for a loaded host to deliver a 1 MiB frame many times over,
// and short enough that idle connections cannot hold the accept limit.
inline constexpr std::chrono::milliseconds kStalledFrameTimeout{2000};

// A hello waits this long for the listening process's answer. The answer
// comes from that process's event loop, which a loaded host (or a sanitizer)
// may keep from running for a while: the stall bound above would take a busy
// peer for a dead one. Only a stopped or wedged process never answers.
inline constexpr std::chrono::milliseconds kHelloReplyTimeout{5000};

// Tickets one process may have outstanding here at once (however many peers
// it appears as): each holds its object
// alive and a table entry until it is redeemed or expires, so a peer that
// asks for tickets nobody redeems must not grow the table without bound. An
// interface passes a few objects per call; 1024 in flight is far above that.
inline constexpr uint32_t kMaxTicketsPerIssuer = 1024;
// The same in total (an entry is about 150 bytes with its share of the
// buckets: about 1.2 MiB at the bound), and for the processes of one user
// other than this process's together: a user may start many processes,
// which the per-process bound alone would let hold any number. Half of the total leaves the other half to everyone
// else; in a per-user registry every peer is this process's user, held to
// the total only.
inline constexpr uint32_t kMaxTickets = 8192;
inline constexpr uint32_t kMaxTicketsPerOtherUser = kMaxTickets / 2;

// A ticket not redeemed within this time is dropped (sooner when its holder
// process is seen gone). The holder redeems it as soon as it reads the frame
// that carries it; the bound is for a holder that never does, and is long
// enough for a loaded host, or a sanitizer, to deliver and read that frame.
inline constexpr std::chrono::milliseconds kTicketLifetime{30000};
// A ticket whose issuer has gone lives at most this much longer: a giver
// that dies right after passing an object on has sent the frame that
// carries the ticket, which its holder redeems as soon as it reads it; a
// dead issuer's other tickets are what its flood left behind.
inline constexpr std::chrono::milliseconds kDeadIssuerTicketLifetime{5000};
static_assert(kDeadIssuerTicketLifetime < kTicketLifetime);

// A redemption of a ticket not known yet waits here only while its issuer's
// control connection is paused for one-way back-pressure (or its end is
// being read): then the notice may be among what is not read yet. Each holds
// a table entry and the redeemer's answer; a redeemer that names paused
// issuers must not make us hold more than this many.
inline constexpr size_t kMaxParkedRedemptions = 256;
// The share of them one redeeming process may hold (however many peers it
// appears as), and the processes of one user other than this process's
// together, so that a redeemer that names paused issuers does not refuse
// everyone else's: a quarter, and a half.
inline constexpr size_t kMaxParkedRedemptionsPerProcess = kMaxParkedRedemptions / 4;
inline constexpr size_t kMaxParkedRedemptionsPerOtherUser = kMaxParkedRedemptions / 2;
// Redemptions one peer may have waiting for their decision at once, parked
// or about to be decided on the loop: each frame that asks costs the loop a
// task and its answer. A receiver asks once per reference it reads, and
// waits for each answer on the thread that reads it; past this, a
// redemption is refused at once (a spent ticket is left to expire).
inline constexpr uint32_t kMaxUndecidedRedemptionsPerPeer = kMaxParkedRedemptionsPerProcess;
// The longest such a wait. Under kHelloReplyTimeout, so that a redeemer that
// connected for it gets its answer (the ticket refused) before it gives up.
inline constexpr std::chrono::milliseconds kParkedRedemptionWait{3000};
static_assert(kParkedRedemptionWait < kHelloReplyTimeout);

// A dump's output that waits for its reader in our memory. Past it the
// service's dump callback waits for the reader (the runtime drains its
// writes; it never writes to the reader itself), bounded as below.
inline constexpr size_t kMaxDumpBufferedBytes = 1u << 20;
// Dumps in flight at once, and those of one process (runtime/dump_drain.h):
// each holds a thread and up to kMaxDumpBufferedBytes until its reader has
// it all or is given up, which a peer that never reads makes kDumpStallTimeout
// after its callback returned. Dumps are rare and read by a person or a
// tool; a dump asked past either bound is refused with STATUS_WOULD_BLOCK.
inline constexpr uint32_t kMaxDumpsInFlight = 16;
inline constexpr uint32_t kMaxDumpsPerProcess = kMaxDumpsInFlight / 4;
// A dump whose reader takes nothing of it for this long is given up: the
// rest is read from the callback and dropped, so the callback ends, and the
// reply says STATUS_TIMED_OUT. Only the reader loses: its dump.
inline constexpr std::chrono::milliseconds kDumpStallTimeout{5000};

// getService() waits this long for a name before it gives up.
inline constexpr std::chrono::milliseconds kGetServiceTimeout{5000};

// A readiness or stopping notice waits at most this long for room in the
// service manager's notify socket. A manager reads its queue at once; one
// that does not (wedged, or a socket nobody reads) must not keep a service
// from serving or from stopping, so the notice is dropped past this.
inline constexpr std::chrono::milliseconds kNotifySendBound{200};

// Diagnostics (runtime/diagnostics.cc, runtime/monitor.h).
// Watchers of one process's transactions at once: each costs a thread and a
// ring of kMonitorRingEvents events (about 750 KiB).
inline constexpr uint32_t kMaxMonitorWatchers = 4;
// Events a watcher's ring holds while its thread sends: at a hundred
// thousand transactions a second, about ten milliseconds of them, enough to
// ride out a scheduling delay of the watcher; past it events are dropped and
// counted.
inline constexpr size_t kMonitorRingEvents = 1024;
// The bytes of a request's and of a reply's data that an event keeps, so
// that the monitor can show its values: a few numbers and a short string
// fit, and a watcher's ring stays below a megabyte. Longer values are shown
// cut, with a mark.
inline constexpr size_t kMonitorValueBytes = 256;
// A watcher that takes no byte for this long is let go (it is stopped or
// wedged); a live one that reads slowly only loses events.
inline constexpr std::chrono::milliseconds kMonitorWatcherStall{10000};
// How often an idle watcher's thread looks whether its watcher has gone.
inline constexpr std::chrono::milliseconds kMonitorIdleCheck{250};
// Stats and description requests answered at once, each on a short thread
// of its own (a report takes the runtime's locks, and either is sent with a
// bounded wait, neither of which belongs on the event loop). Further ones
// are refused as busy.
inline constexpr uint32_t kMaxStatsRequests = 4;
// A stats report or a description is sent within this time or not at all.
inline constexpr std::chrono::milliseconds kStatsSendTimeout{2000};
// The largest stats report a client reads: a report grows with peers and
// objects, about 100 bytes each; 4 MiB is far beyond any process here.
inline constexpr size_t kMaxStatsReportSize = 4u << 20;

}  // namespace hwsched::runtime
