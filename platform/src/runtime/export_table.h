/*
 * The objects of this process that peers hold: each gets an id (never a
 * pointer on the wire), and per peer the count of references sent to it.
 *
 * While any peer holds an object, the table keeps one strong reference to
 * it; the last release (or the death of the last holder) drops it, outside
 * the table's lock, so the object's destroy callback may run then.
 *
 * Threading: every method is safe from any thread. lookup() runs on every
 * incoming transaction, from every pool thread at once, and takes the lock
 * shared; what changes the table takes it whole.
 */
#pragma once

#include <android/binder_auto_utils.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/read_mostly_mutex.h"

namespace hwsched::runtime {

class ExportTable {
  public:
    // Counts one more reference sent to `peer` and returns the object's id.
    // Call before the frame that carries it leaves.
    uint64_t exportTo(AIBinder* binder, uint64_t peer);

    // The object `id` if `peer` holds it, with a new strong reference; null
    // otherwise (an id the peer was not given is never honoured).
    ndk::SpAIBinder lookup(uint64_t id, uint64_t peer);

    // `peer` let go of `count` references of `id`. False when it held fewer
    // (a lying peer); nothing changes then.
    [[nodiscard]] bool release(uint64_t id, uint64_t peer, uint32_t count);

    // `peer` is gone: everything it held is released.
    void dropPeer(uint64_t peer);

    // References held by peers, summed over objects and peers (for tests and
    // diagnostics).
    uint64_t references();

    // What peers hold now, for a report: each object with its id and the
    // references each peer (by key) holds.
    struct Held {
        uint64_t id;
        ndk::SpAIBinder binder;
        std::vector<std::pair<uint64_t, uint64_t>> holders;  // peer key, references
    };
    std::vector<Held> held();

  private:
    struct Entry {
        ndk::SpAIBinder binder;                       // the table's one strong reference
        std::unordered_map<uint64_t, uint64_t> sent;  // peer key -> references
    };

    // Removes the entry when no peer holds it; the binder is moved into
    // *dropped so that the caller releases it after unlocking.
    void eraseIfUnheld(uint64_t id, std::vector<ndk::SpAIBinder>* dropped);

    ReadMostlyMutex mutex_;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, Entry> entries_;
    std::unordered_map<AIBinder*, uint64_t> ids_;
};

}  // namespace hwsched::runtime
