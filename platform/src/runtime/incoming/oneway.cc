// One-way transactions: a queue per target object, run one at a time on a
// pool thread (the loop thread when there is no pool), within per-peer and
// total bounds; a drain resumes the control connections paused at them.

#include <algorithm>
#include <atomic>
#include <iterator>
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

bool Runtime::enqueueOneWay(const std::shared_ptr<Peer>& peer, const Message& message) {
    ndk::SpAIBinder target = exports_.lookup(message.target, peer->nonce());
    if (target.get() == nullptr) return false;
    // Copied: the parcel waits in the queue, and taking the frame's storage
    // would keep the connection's whole buffer for each queued transaction.
    auto request = std::make_unique<AParcel>();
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
    AIBinder* key = job.target.get();
    const uint32_t queued = peer->queued_oneway.fetch_add(1) + 1;
    const size_t queued_bytes = peer->queued_oneway_bytes.fetch_add(bytes) + bytes;
    raiseTo(peer->most_queued_oneway, queued);
    raiseTo(peer->most_queued_oneway_bytes, queued_bytes);
    queued_oneway_.fetch_add(1);
    queued_oneway_bytes_.fetch_add(bytes);
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(oneway_mutex_);
        auto [queue, inserted] = oneway_.try_emplace(key);
        queue->second.push_back(std::move(job));
        schedule = inserted;
    }
    if (schedule) {
        if (pool_.started()) {
            pool_.post([this, key] { drainOneWay(key); });
        } else {
            loop_.post([this, key] { drainOneWay(key); });
        }
    }
    return true;
}

void Runtime::drainOneWay(AIBinder* target) {
    for (;;) {
        OneWayJob job;
        {
            std::lock_guard<std::mutex> lock(oneway_mutex_);
            auto queue = oneway_.find(target);
            if (queue->second.empty()) {
                oneway_.erase(queue);
                return;
            }
            job = std::move(queue->second.front());
            queue->second.pop_front();
        }
        if (!job.passed_on.empty()) redeemQueued(job);
        AParcel discarded;
        (void)runTransaction(job.peer, job.target.get(), job.code, *job.request, &discarded,
                             job.flags);
        job.peer->queued_oneway.fetch_sub(1);
        job.peer->queued_oneway_bytes.fetch_sub(job.bytes);
        queued_oneway_.fetch_sub(1);
        queued_oneway_bytes_.fetch_sub(job.bytes);
        // Read the paused control connections again: this job's peer may be
        // below its own bounds now, and the total below its bound, which
        // frees every paused peer that is below its own.
        std::vector<std::pair<std::shared_ptr<Peer>, std::shared_ptr<Connection>>> resume;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto paused = std::stable_partition(
                    paused_.begin(), paused_.end(),
                    [&](const auto& entry) { return oneWayFull(*entry.first); });
            std::move(paused, paused_.end(), std::back_inserter(resume));
            paused_.erase(paused, paused_.end());
            // The sweep skipped them while paused; their clock starts now.
            for (auto& entry : resume) entry.second->restartStallClock();
        }
        for (auto& [peer, connection] : resume) {
            loop_.post([this, peer = peer, connection = connection] {
                (void)watchControl(peer, connection);
            });
        }
    }
}

bool Runtime::oneWayFull(const Peer& peer) const {
    const uint32_t queued = peer.queued_oneway.load();
    return queued >= kMaxQueuedOneWayPerPeer ||
           peer.queued_oneway_bytes.load() >= kMaxQueuedOneWayBytesPerPeer ||
           (queued > 0 && queued_oneway_bytes_.load() >= oneway_bytes_bound_.load());
}

Runtime::OneWayPressure Runtime::oneWayPressure() {
    OneWayPressure pressure;
    // The runtime's totals: they include the jobs of peers already gone.
    pressure.queued = queued_oneway_.load();
    pressure.queued_bytes = queued_oneway_bytes_.load();
    for (const std::shared_ptr<Peer>& peer : peers_.all()) {
        pressure.most_queued = std::max(pressure.most_queued, peer->most_queued_oneway.load());
        pressure.most_queued_bytes =
                std::max(pressure.most_queued_bytes, peer->most_queued_oneway_bytes.load());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pressure.paused = paused_.size();
    return pressure;
}

}  // namespace hwsched::runtime
