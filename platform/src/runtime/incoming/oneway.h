// One-way transactions waiting to run (runtime/incoming/oneway.cc): a queue
// per target object, drained one job at a time on the thread the runtime
// schedules it on, within each peer's bounds and a total bound on bytes.
//
// It knows neither the control reader nor the transaction itself: the
// runtime gives it, at construction, how to run a job, where to drain, and
// whom to tell after each job that a peer may have room again (the control
// reader, which resumes the connections it paused).
//
// Threading: any thread. mutex_ guards queues_ only and is never held while
// another runtime lock is, nor while a job or a callback runs; the counts
// are atomics (the per-peer ones on Peer, the per-process one on its share).
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/strong_binder.h"
#include "parcel/parcel.h"
#include "runtime/limits.h"
#include "runtime/peer.h"
#include "wire/wire.h"

namespace hwsched::runtime {

class OneWayQueues {
  public:
    struct Job {
        std::shared_ptr<Peer> peer;
        core::StrongBinder target;
        transaction_code_t code;
        binder_flags_t flags;
        std::unique_ptr<AParcel> request;
        size_t bytes;
        // References passed on, by their index in the request's objects
        // (null there until they are redeemed, by the thread that runs it).
        std::vector<std::pair<size_t, wire::ObjectRef>> passed_on;
    };
    // Runs one job, on the draining thread.
    using Run = std::function<void(Job& job)>;
    // Runs a drain later, on a pool thread or the loop's.
    using Schedule = std::function<void(std::function<void()> drain)>;
    // Called after each job has left the counts: its peer, and with the
    // total every other peer, may be below its bounds now.
    using RoomMade = std::function<void()>;

    OneWayQueues(Run run, Schedule schedule, RoomMade room_made)
        : run_(std::move(run)), schedule_(std::move(schedule)), room_made_(std::move(room_made)) {}

    // Counts job for its peer and the total, queues it behind the others of
    // its target, and schedules a drain when none runs for that target.
    // Returns, taken under the same lock, an empty parcel that a finished
    // job left (with its storage) for the caller's next job, or null.
    [[nodiscard]] std::unique_ptr<AParcel> push(Job job);

    // Whether `peer` may not queue more one-way transactions now: at its own
    // bounds, or with some queued while its process's sessions together, or
    // all peers, are at theirs.
    bool full(const Peer& peer) const {
        const uint32_t queued = peer.queued_oneway.load();
        return queued >= kMaxQueuedOneWayPerPeer ||
               peer.queued_oneway_bytes.load() >= kMaxQueuedOneWayBytesPerPeer ||
               (queued > 0 &&
                (peer.processShare().queued_oneway_bytes.load() >= kMaxQueuedOneWayBytesPerProcess ||
                 queued_bytes_.load() >= bytes_bound_.load()));
    }

    // Over all peers, those already gone included (their jobs still run).
    uint32_t queued() const { return queued_.load(); }
    size_t queuedBytes() const { return queued_bytes_.load(); }

    // Lowers the total bound on queued bytes (kMaxQueuedOneWayBytesTotal).
    void setTotalBytesBound(size_t bound) { bytes_bound_.store(bound); }

  private:
    void drain(AIBinder* target);

    const Run run_;
    const Schedule schedule_;
    const RoomMade room_made_;

    // Keeps the emptied requests of finished jobs, as far as they fit in
    // spare_parcels_; frees the others.
    void keepParcels(std::vector<std::unique_ptr<AParcel>>* used);

    std::mutex mutex_;  // queues_, spare_parcels_
    // A queue exists while a drain for its target is scheduled or running.
    std::unordered_map<AIBinder*, std::deque<Job>> queues_;
    // Requests of finished jobs, empty, for the next jobs: the thread that
    // fills a request (the loop) and the one that runs it (a pool thread)
    // are not the same, so without them every job cost the allocator's slow
    // path twice, one thread freeing what the other had allocated (about a
    // sixth of the service's time in a stream of small one-ways).
    std::vector<std::unique_ptr<AParcel>> spare_parcels_;
    std::atomic<uint32_t> queued_{0};
    std::atomic<size_t> queued_bytes_{0};
    std::atomic<size_t> bytes_bound_{kMaxQueuedOneWayBytesTotal};
};

}  // namespace hwsched::runtime
