/*
 * Peer: a session of another process that this one talks to: the process as
 * the kernel names it (its key: pid and start time, runtime/peers/identity.h)
 * and the session number of the runtime in it, which its hellos say. A
 * process that speaks with one runtime is one peer.
 *
 * It owns the control connections between the two processes and knows every
 * other connection to it, so that its death can end them all. Its death is
 * final: a restarted process is a new peer.
 *
 * Threading: all members are safe from any thread; connections_ and the
 * control connection are guarded by mutex_.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/channel.h"
#include "transport/connection.h"

namespace hwsched::runtime {

// What every session of one process shares, for the bounds that count by
// process rather than by session: a process may open as many sessions as its
// connection shares allow, and is held to one process's share of each.
struct ProcessShare {
    // Bytes of one-way transactions of the process's sessions waiting here.
    std::atomic<size_t> queued_oneway_bytes{0};
};

class Peer {
  public:
    // `key` is this process's own name for the record (never reused);
    // `share` is what it shares with the other sessions of its process (a
    // share of its own when null).
    Peer(uint64_t key, uint64_t session, PeerCredentials credentials,
         std::shared_ptr<ProcessShare> share = nullptr)
        : key_(key),
          session_(session),
          credentials_(std::move(credentials)),
          share_(share ? std::move(share) : std::make_shared<ProcessShare>()) {}

    // What the tables of this process key the peer's things by.
    uint64_t key() const { return key_; }
    // The process as the kernel names it on the connection (its key: pid
    // and start time), which per-process bounds count by however many peers
    // (sessions) a process appears as, and what the wire names it by to a
    // third process.
    uint64_t process() const { return credentials_.key; }
    // The nonce of its hellos.
    uint64_t session() const { return session_; }
    const PeerCredentials& credentials() const { return credentials_; }
    ProcessShare& processShare() const { return *share_; }
    const std::shared_ptr<ProcessShare>& sharedProcessShare() const { return share_; }

    bool isDead() const { return dead_.load(std::memory_order_acquire); }
    // True for the one caller that turned it dead.
    bool markDead() { return !dead_.exchange(true, std::memory_order_acq_rel); }

    // The connection one-way transactions and releases go out on.
    std::shared_ptr<Connection> control() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return control_;
    }
    // Records a control connection. The first becomes the one frames go out
    // on; `ours` says whether this process made it.
    void addControl(std::shared_ptr<Connection> connection, bool ours) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!control_) control_ = connection;
        if (ours) has_own_control_ = true;
        controls_.push_back(connection);
        connections_.push_back(std::move(connection));
    }
    // Control connections that a hello has just made and the loop does not
    // read yet: the peer may already have sent on them (a ticket notice),
    // so what waits from the peer is not known to be read until none is.
    void controlStarting() { starting_controls_.fetch_add(1, std::memory_order_acq_rel); }
    void controlStarted() { starting_controls_.fetch_sub(1, std::memory_order_acq_rel); }
    bool startingControls() const {
        return starting_controls_.load(std::memory_order_acquire) != 0;
    }

    // Whether this process made a control connection to the peer; a later
    // lookup then needs none of its own.
    bool hasOwnControl() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return has_own_control_;
    }

    // Remembers a connection so that death can end it. Returns false (and
    // ends it) when the peer is already dead.
    bool track(const std::shared_ptr<Connection>& connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (isDead()) {
            connection->shutdown();
            return false;
        }
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                           [](const std::weak_ptr<Connection>& weak) {
                                               return weak.expired();
                                           }),
                           connections_.end());
        connections_.push_back(connection);
        return true;
    }

    // Ends every connection to the peer but the control ones, which it
    // returns for their caller to read on and end.
    std::vector<std::shared_ptr<Connection>> shutdownAllButControls() {
        std::vector<std::weak_ptr<Connection>> connections;
        std::vector<std::shared_ptr<Connection>> controls;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connections.swap(connections_);
            control_.reset();
            for (auto& weak : controls_) {
                if (auto connection = weak.lock()) controls.push_back(std::move(connection));
            }
        }
        for (auto& weak : connections) {
            auto connection = weak.lock();
            if (connection &&
                std::find(controls.begin(), controls.end(), connection) == controls.end()) {
                connection->shutdown();
            }
        }
        return controls;
    }

    // The connections to the peer that are open now, for a report; `control`
    // tells the control ones.
    struct OpenConnection {
        std::shared_ptr<Connection> connection;
        bool control;
    };
    std::vector<OpenConnection> openConnections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<OpenConnection> open;
        for (const auto& weak : connections_) {
            std::shared_ptr<Connection> connection = weak.lock();
            if (!connection) continue;
            const bool control = std::any_of(controls_.begin(), controls_.end(),
                                             [&](const auto& c) { return c.lock() == connection; });
            open.push_back({std::move(connection), control});
        }
        return open;
    }

    // One-way transactions of this peer waiting to run here (back-pressure).
    std::atomic<uint32_t> queued_oneway{0};
    std::atomic<size_t> queued_oneway_bytes{0};
    // The most they have been.
    std::atomic<uint32_t> most_queued_oneway{0};
    std::atomic<size_t> most_queued_oneway_bytes{0};
    // Redemptions this peer asked for that wait for their decision
    // (runtime/transfer.cc), held to kMaxUndecidedRedemptionsPerPeer.
    std::atomic<uint32_t> undecided_redemptions{0};

  private:
    const uint64_t key_;
    const uint64_t session_;
    const PeerCredentials credentials_;
    const std::shared_ptr<ProcessShare> share_;
    std::atomic<bool> dead_{false};
    std::atomic<uint32_t> starting_controls_{0};

    mutable std::mutex mutex_;
    std::shared_ptr<Connection> control_;
    bool has_own_control_ = false;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::vector<std::weak_ptr<Connection>> controls_;  // those of connections_ that are control
};

}  // namespace hwsched::runtime
