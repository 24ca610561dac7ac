// What the control reader keeps of the connections it reads
// (runtime/incoming/control.cc): the connections the stall sweep looks at
// (control connections, and accepted ones until their hello), and the
// control connections paused while their peer's one-way queue is at its
// bounds, which the sweep skips.
//
// Threading: any thread; one lock of its own, under which only the queues'
// counts, a connection's stall clock and a poll of its channel are read,
// and which a look at the counts spares where nobody pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/incoming/oneway.h"
#include "runtime/peer.h"
#include "transport/connection.h"

namespace hwsched::runtime {

class WatchedConnections {
  public:
    using Paused = std::pair<std::shared_ptr<Peer>, std::shared_ptr<Connection>>;

    explicit WatchedConnections(const OneWayQueues& queues) : queues_(queues) {}

    // Watched by the sweep from now on.
    void add(std::shared_ptr<Connection> connection);
    // The same, unless it is watched already (a control connection resumed
    // after a pause).
    void addOnce(const std::shared_ptr<Connection>& connection);

    // Pauses connection when peer may queue no more one-way transactions:
    // decided under the lock that takeResumable() takes, so that a job that
    // ends meanwhile either sees this pause or is seen here. A peer with
    // room costs no lock.
    bool pauseIfFull(const std::shared_ptr<Peer>& peer,
                     const std::shared_ptr<Connection>& connection);
    // The paused connections whose peers have room now, no longer paused;
    // their stall clocks start again.
    std::vector<Paused> takeResumable();
    size_t pausedCount();
    // Whether a control connection of a peer of the process with this key
    // is paused: what waits on it is not read.
    bool pausesPeer(uint64_t process);

    // The watched connections stalled in the middle of a frame for longer
    // than kStalledFrameTimeout, no longer watched; connections gone are
    // forgotten.
    std::vector<std::shared_ptr<Connection>> takeStalled(std::chrono::steady_clock::time_point now);

  private:
    // With mutex_ held.
    bool isPaused(const std::shared_ptr<Connection>& connection) const;

    const OneWayQueues& queues_;
    std::mutex mutex_;  // watched_, paused_
    std::vector<std::weak_ptr<Connection>> watched_;
    std::vector<Paused> paused_;
    // Entries of paused_, and connections about to pause that counted
    // themselves first (changed under mutex_, read without it): after a job
    // that finds none, takeResumable() does not take mutex_.
    std::atomic<uint32_t> pausing_{0};
};

}  // namespace hwsched::runtime
