/*
 * Keeps two maps in step under one lock: entries_ from id to object and per-peer counts, ids_ from
 * pointer back to id. Exporting raises a peer's count, and release() or dropPeer() lowers it. An
 * entry whose last peer goes leaves both maps, and its strong reference is given up after the
 * lock.
 */
#include "runtime/export_table.h"

#include <mutex>
#include <shared_mutex>

namespace hwsched::runtime {

uint64_t ExportTable::exportTo(AIBinder* binder, uint64_t peer) {
    std::lock_guard<ReadMostlyMutex> lock(mutex_);
    auto found = ids_.find(binder);
    uint64_t id = 0;
    if (found == ids_.end()) {
        id = next_id_++;
        // SpAIBinder's constructor adopts a reference without adding one, so the table's own is
        // taken first.
        AIBinder_incStrong(binder);
        Entry& entry = entries_[id];
        entry.binder = ndk::SpAIBinder(binder);
        ids_.emplace(binder, id);
    } else {
        id = found->second;
    }
    ++entries_[id].sent[peer];
    return id;
}

ndk::SpAIBinder ExportTable::lookup(uint64_t id, uint64_t peer) {
    std::shared_lock<ReadMostlyMutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return nullptr;
    auto held = found->second.sent.find(peer);
    if (held == found->second.sent.end() || held->second == 0) return nullptr;
    // The copy takes its strong reference under the lock, before a release can drop the table's.
    return found->second.binder;
}

bool ExportTable::release(uint64_t id, uint64_t peer, uint32_t count) {
    std::vector<ndk::SpAIBinder> dropped;
    {
        std::lock_guard<ReadMostlyMutex> lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return false;
        auto held = found->second.sent.find(peer);
        if (held == found->second.sent.end() || held->second < count) return false;
        held->second -= count;
        // Zero counts are erased because an empty sent map is what marks an object as unheld. With
        // 3 held, releasing 2 leaves 1 and the entry stays.
        if (held->second == 0) found->second.sent.erase(held);
        eraseIfUnheld(id, &dropped);
    }
    return true;
}

void ExportTable::dropPeer(uint64_t peer) {
    std::vector<ndk::SpAIBinder> dropped;
    {
        std::lock_guard<ReadMostlyMutex> lock(mutex_);
        // Ids are collected first: erasing from entries_ inside the loop over it would invalidate
        // the iterator.
        std::vector<uint64_t> ids;
        for (auto& [id, entry] : entries_) {
            if (entry.sent.erase(peer) != 0) ids.push_back(id);
        }
        for (uint64_t id : ids) eraseIfUnheld(id, &dropped);
    }
}

uint64_t ExportTable::references() {
    std::shared_lock<ReadMostlyMutex> lock(mutex_);
    uint64_t total = 0;
    for (const auto& [id, entry] : entries_) {
        for (const auto& [peer, count] : entry.sent) total += count;
    }
    return total;
}

void ExportTable::eraseIfUnheld(uint64_t id, std::vector<ndk::SpAIBinder>* dropped) {
    auto found = entries_.find(id);
    if (found == entries_.end() || !found->second.sent.empty()) return;
    // Must come before the move, which leaves the binder null and the key lost.
    ids_.erase(found->second.binder.get());
    dropped->push_back(std::move(found->second.binder));
    entries_.erase(found);
}

std::vector<ExportTable::Held> ExportTable::held() {
    std::shared_lock<ReadMostlyMutex> lock(mutex_);
    std::vector<Held> held;
    held.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) {
        // Each copied binder keeps its object alive for the caller, even if the peers release it
        // meanwhile.
        held.push_back(Held{id, entry.binder, {entry.sent.begin(), entry.sent.end()}});
    }
    return held;
}

}  // namespace hwsched::runtime
