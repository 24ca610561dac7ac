// The loop's reading of control connections: one-way transactions,
// releases and ticket notices, the pause while a peer's one-way queue is at
// its bound, and the sweep that ends connections stalled in the middle of a
// frame.

#include "runtime/incoming/control.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "transport/out_of_memory.h"
#include "transport/received.h"

namespace hwsched::runtime {
namespace {

using wire::Command;
using wire::Message;

}  // namespace

binder_status_t Runtime::watchControl(const std::shared_ptr<Peer>& peer,
                                      const std::shared_ptr<Connection>& connection) {
    // A control connection resumed after a pause is watched already.
    watched_.addOnce(connection);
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
    loop_.post([this, peer, connection, watch] { startControl(peer, connection, watch); });
    return STATUS_OK;
}

void Runtime::controlWatched(const std::shared_ptr<Peer>& peer) {
    // Posted after watchControl()'s own task, so the connection is watched
    // by then. Redemptions of the peer's tickets that waited for it read
    // what waits on its connections now, and are decided.
    loop_.post([this, peer] {
        peer->controlStarted();
        if (parked_.empty()) return;
        (void)readIssuer(peer->process());
        settleParked(peer->process(), false);
    });
}

void Runtime::startControl(const std::shared_ptr<Peer>& peer,
                           const std::shared_ptr<Connection>& connection,
                           const std::shared_ptr<uint64_t>& watch) {
    if (*watch == 0) return;
    control_watches_.push_back({peer, connection, watch});
    if (control_reads_held_) {
        loop_.setPaused(*watch, true);
        return;
    }
    onControlReadable(peer, connection, watch);
}

void Runtime::stopControl(const std::shared_ptr<uint64_t>& watch) {
    // A task posted for this watch earlier then does nothing.
    loop_.unwatch(*watch);
    *watch = 0;
    // Its record goes too: it holds the connection open.
    control_watches_.erase(std::remove_if(control_watches_.begin(), control_watches_.end(),
                                          [&](const ControlWatch& c) { return c.watch == watch; }),
                           control_watches_.end());
}

void Runtime::holdControlReadsForTesting(bool hold) {
    // Applied before this returns, so that what the caller does next meets it.
    auto applied = std::make_shared<std::promise<void>>();
    std::future<void> done = applied->get_future();
    loop_.post([this, hold, applied] {
        control_reads_held_ = hold;
        for (const ControlWatch& control : control_watches_) {
            if (*control.watch != 0) loop_.setPaused(*control.watch, hold);
        }
        applied->set_value();
    });
    (void)done.wait_for(kHelloReplyTimeout);
}

void Runtime::onControlReadable(const std::shared_ptr<Peer>& peer,
                                const std::shared_ptr<Connection>& connection,
                                const std::shared_ptr<uint64_t>& watch) {
    // Its session ends, as for a lie on the connection.
    orEndOnNoMemory([&] { readControl(peer, connection, watch); },
                    [&] {
                        stopControl(watch);
                        peerDied(peer);
                    });
}

void Runtime::readControl(const std::shared_ptr<Peer>& peer,
                          const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<uint64_t>& watch) {
    if (*watch == 0) return;
    switch (readWaiting(peer, connection, true)) {
        case ControlRead::kDrained:
            // Redemptions waiting for this peer's notices have seen all of
            // them that were sent before.
            if (!parked_.empty()) settleParked(peer->process(), false);
            return;
        case ControlRead::kPaused:
            // Not read until the queue drains: the sender blocks.
            stopControl(watch);
            return;
        case ControlRead::kDetached:
            stopControl(watch);
            return;
        case ControlRead::kEnded:
            // The end of a control connection, or a lie on it, is the end of
            // the peer.
            stopControl(watch);
            peerDied(peer);
            return;
    }
}

Runtime::ControlRead Runtime::readWaiting(const std::shared_ptr<Peer>& peer,
                                          const std::shared_ptr<Connection>& connection,
                                          bool mind_pause) {
    for (;;) {
        if (mind_pause && watched_.pauseIfFull(peer, connection)) {
            // Not read until the queue drains: the sender blocks.
            return ControlRead::kPaused;
        }
        Message message;
        const Received received = judgeRead(connection->readFrame(false), *connection, &message);
        if (received == Received::kNothingYet) return ControlRead::kDrained;
        const bool valid = received == Received::kMessage;
        if (valid && message.command == Command::kDetach) return ControlRead::kDetached;
        bool handled = false;
        if (valid && message.command == Command::kTransaction &&
            (message.flags & FLAG_ONEWAY) != 0) {
            handled = enqueueOneWay(peer, message);
        } else if (valid && message.command == Command::kRelease) {
            handled = exports_.release(message.target, peer->key(), message.count);
        } else if (valid && message.command == Command::kTicketNotice) {
            keepTicket(peer, message);
            handled = true;
        } else if (valid && message.command == Command::kTicketSpent) {
            spendTicket(peer, message);
            handled = true;
        }
        if (!handled) return ControlRead::kEnded;
    }
}

void Runtime::resumePaused() {
    // Read the paused control connections again: the finished job's peer
    // may be below its own bounds now, and the total below its bound, which
    // frees every paused peer that is below its own.
    for (auto& [peer, connection] : watched_.takeResumable()) {
        loop_.post([this, peer = peer, connection = connection] {
            (void)watchControl(peer, connection);
        });
    }
}

void Runtime::sweepStalled() {
    const auto now = std::chrono::steady_clock::now();
    // Its reader sees the end and closes it as for any other end.
    for (auto& connection : watched_.takeStalled(now)) connection->shutdown();
    // The same for a peer that does not take what we send it.
    flusher_.sweep(now);
}

void WatchedConnections::add(std::shared_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.push_back(std::move(connection));
}

void WatchedConnections::addOnce(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool known = std::any_of(watched_.begin(), watched_.end(),
                                   [&](const auto& weak) { return weak.lock() == connection; });
    if (!known) watched_.push_back(connection);
}

bool WatchedConnections::pauseIfFull(const std::shared_ptr<Peer>& peer,
                                     const std::shared_ptr<Connection>& connection) {
    // A look without the lock first: only a connection that may pause
    // takes it, not every frame.
    if (!queues_.full(*peer)) return false;
    // Counted before the look under the lock that takeResumable() takes: a
    // job that ends meanwhile either has its fall in the counts seen by this
    // look, or sees the count and takes the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    pausing_.fetch_add(1);
    if (queues_.full(*peer)) {
        paused_.emplace_back(peer, connection);
        return true;
    }
    pausing_.fetch_sub(1);
    return false;
}

std::vector<WatchedConnections::Paused> WatchedConnections::takeResumable() {
    std::vector<Paused> resume;
    // After the job's fall in the counts (both seq_cst, see pauseIfFull()):
    // with nobody paused or about to pause there is nobody to resume.
    if (pausing_.load() == 0) return resume;
    std::lock_guard<std::mutex> lock(mutex_);
    auto paused = std::stable_partition(paused_.begin(), paused_.end(), [&](const auto& entry) {
        return queues_.full(*entry.first);
    });
    std::move(paused, paused_.end(), std::back_inserter(resume));
    paused_.erase(paused, paused_.end());
    pausing_.fetch_sub(static_cast<uint32_t>(resume.size()));
    // The sweep skipped them while paused; their clock starts now.
    for (auto& entry : resume) entry.second->restartStallClock();
    return resume;
}

size_t WatchedConnections::pausedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_.size();
}

bool WatchedConnections::pausesPeer(uint64_t process) {
    if (pausing_.load() == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(paused_.begin(), paused_.end(),
                       [&](const Paused& entry) { return entry.first->process() == process; });
}

bool WatchedConnections::isPaused(const std::shared_ptr<Connection>& connection) const {
    return std::any_of(paused_.begin(), paused_.end(),
                       [&](const auto& entry) { return entry.second == connection; });
}

std::vector<std::shared_ptr<Connection>> WatchedConnections::takeStalled(
        std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<Connection>> stalled;
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                  [&](const std::weak_ptr<Connection>& weak) {
                                      std::shared_ptr<Connection> connection = weak.lock();
                                      if (!connection) return true;
                                      // Paused by us for back-pressure: the
                                      // peer is not the one waiting.
                                      if (isPaused(connection)) return false;
                                      // Unless more bytes wait in the socket:
                                      // then the peer sent on and we are
                                      // behind (a busy loop).
                                      if (connection->hasPartialFrame() &&
                                          now - connection->partialSince() > kStalledFrameTimeout &&
                                          !connection->waitReadable(0)) {
                                          stalled.push_back(std::move(connection));
                                          return true;
                                      }
                                      return false;
                                  }),
                   watched_.end());
    return stalled;
}

}  // namespace hwsched::runtime
