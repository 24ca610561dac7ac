#include "runtime/incoming/oneway.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "parcel/parcel.h"
#include "runtime/runtime.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::Message;
using wire::ObjectKind;

template <typename T>
void raiseTo(std::atomic<T>& most, T value) {
    T seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

std::unique_ptr<AParcel> OneWayQueues::push(Job job) {
    Peer& peer = *job.peer;
    const size_t bytes = job.bytes;
    AIBinder* key = job.target.get();
    const uint32_t queued = peer.queued_oneway.fetch_add(1) + 1;
    const size_t queued_bytes = peer.queued_oneway_bytes.fetch_add(bytes) + bytes;
    peer.processShare().queued_oneway_bytes.fetch_add(bytes);
    raiseTo(peer.most_queued_oneway, queued);
    raiseTo(peer.most_queued_oneway_bytes, queued_bytes);
    queued_.fetch_add(1);
    queued_bytes_.fetch_add(bytes);
    bool schedule = false;
    std::unique_ptr<AParcel> spare;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [queue, inserted] = queues_.try_emplace(key);
        queue->second.push_back(std::move(job));
        schedule = inserted;
        if (!spare_parcels_.empty()) {
            spare = std::move(spare_parcels_.back());
            spare_parcels_.pop_back();
        }
    }
    if (schedule) schedule_([this, key] { drain(key); });
    return spare;
}

void OneWayQueues::keepParcels(std::vector<std::unique_ptr<AParcel>>* used) {
    while (!used->empty() && spare_parcels_.size() < kSpareOneWayParcels) {
        spare_parcels_.push_back(std::move(used->back()));
        used->pop_back();
    }
}

void OneWayQueues::drain(AIBinder* target) {
    std::deque<Job> batch;
    std::vector<std::unique_ptr<AParcel>> used;
    for (;;) {
        {
            // The whole queue at once: one lock for a burst, not one per job
            // (push() takes the same lock for each job it queues). Jobs
            // queued meanwhile wait behind these in the map's queue, which
            // stays, so that no other drain starts for the target. The
            // requests of the last burst go back to the spares under it.
            std::lock_guard<std::mutex> lock(mutex_);
            keepParcels(&used);
            auto queue = queues_.find(target);
            if (queue->second.empty()) {
                queues_.erase(queue);
                return;
            }
            batch.swap(queue->second);
        }
        used.clear();  // those the spares had no room for
        // Finished jobs leave the counts a few at a time (see
        // kOneWayCountedTogether): small jobs of one peer in a row.
        std::shared_ptr<Peer> finished_peer;
        uint32_t finished = 0;
        size_t finished_bytes = 0;
        auto uncount = [&] {
            if (finished == 0) return;
            finished_peer->queued_oneway.fetch_sub(finished);
            finished_peer->queued_oneway_bytes.fetch_sub(finished_bytes);
            finished_peer->processShare().queued_oneway_bytes.fetch_sub(finished_bytes);
            queued_.fetch_sub(finished);
            queued_bytes_.fetch_sub(finished_bytes);
            finished = 0;
            finished_bytes = 0;
            room_made_();
        };
        for (Job& queued : batch) {
            // Each job's parcel and references go once it has run.
            Job job = std::move(queued);
            run_(job);
            if (job.peer != finished_peer) {
                uncount();
                finished_peer = std::move(job.peer);
            }
            ++finished;
            finished_bytes += job.bytes;
            // A large job's bytes leave at once: held, they could keep the
            // total at its bound for every peer.
            if (finished >= kOneWayCountedTogether || job.bytes > kSpareOneWayParcelBytes) {
                uncount();
            }
            if (job.request && job.request->dataSize() <= kSpareOneWayParcelBytes &&
                used.size() < kSpareOneWayParcels) {
                // Emptied now: its references go with the job, as before.
                (void)job.request->setContents(nullptr, 0, {});
                used.push_back(std::move(job.request));
            }
        }
        uncount();
        batch.clear();
    }
}

bool Runtime::enqueueOneWay(const std::shared_ptr<Peer>& peer, const Message& message) {
    ndk::SpAIBinder target = exports_.lookup(message.target, peer->key());
    if (target.get() == nullptr) return false;
    // Copied: the parcel waits in the queue, and taking the frame's storage
    // would keep the connection's whole buffer for each queued transaction.
    // The parcel that the last job queued from this thread brought back
    // (see OneWayQueues::push), or a new one.
    thread_local std::unique_ptr<AParcel> next_request;
    std::unique_ptr<AParcel> request =
            next_request ? std::move(next_request) : std::make_unique<AParcel>();
    std::vector<std::pair<size_t, wire::ObjectRef>> passed_on;
    std::vector<StrongBinder> objects;
    objects.reserve(message.objects.size());
    for (const wire::ObjectRef& ref : message.objects) {
        if (ref.kind == ObjectKind::kThirdPartyObject) {
            passed_on.emplace_back(objects.size(), ref);
            objects.emplace_back();
        } else {
            objects.push_back(resolve(ref, peer));
        }
    }
    if (request->setContents(message.data, message.data_size, std::move(objects)) != STATUS_OK) {
        return false;
    }
    const size_t bytes = message.data_size;
    OneWayJob job{peer,
                  StrongBinder::adopt(target.release()),
                  message.code,
                  message.flags,
                  std::move(request),
                  bytes,
                  std::move(passed_on)};
    next_request = oneway_.push(std::move(job));
    return true;
}

void Runtime::runOneWay(OneWayJob& job) {
    if (!job.passed_on.empty()) redeemQueued(job);
    AParcel discarded;
    (void)runTransaction(job.peer, job.target.get(), job.code, *job.request, &discarded, job.flags);
}

Runtime::OneWayPressure Runtime::oneWayPressure() {
    OneWayPressure pressure;
    // The runtime's totals: they include the jobs of peers already gone.
    pressure.queued = oneway_.queued();
    pressure.queued_bytes = oneway_.queuedBytes();
    for (const std::shared_ptr<Peer>& peer : peers_.all()) {
        pressure.most_queued = std::max(pressure.most_queued, peer->most_queued_oneway.load());
        pressure.most_queued_bytes =
                std::max(pressure.most_queued_bytes, peer->most_queued_oneway_bytes.load());
    }
    pressure.paused = watched_.pausedCount();
    return pressure;
}

}  // namespace hwsched::runtime
