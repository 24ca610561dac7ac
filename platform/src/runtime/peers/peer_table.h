// The peers this process knows, by nonce (runtime/peers/peer_table.cc).
//
// A peer is in the table from its first hello until its death has been
// told: markDead() ends its connections but the control ones (what waits
// there is read first), remove() takes it out; what else held the peer's
// state (exports, tickets, proxies) is told by whoever called them.
//
// Threading: any thread; one lock of its own, held only over the map and
// never while another runtime lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/peer.h"
#include "transport/channel.h"

namespace hwsched::runtime {

class PeerTable {
  public:
    // The peer with this nonce, recorded now when unknown; null when the
    // nonce is known from another process.
    std::shared_ptr<Peer> findOrAdd(uint64_t nonce, const PeerCredentials& credentials);
    // The peer with this nonce, or null.
    std::shared_ptr<Peer> find(uint64_t nonce);
    // Marks peer dead and ends its connections but the control ones, which
    // it puts in *controls. False when it was dead already (its death is
    // told once).
    bool markDead(const std::shared_ptr<Peer>& peer,
                  std::vector<std::shared_ptr<Connection>>* controls);
    // Takes the (dead) peer out of the table.
    void remove(const std::shared_ptr<Peer>& peer);
    std::vector<std::shared_ptr<Peer>> all();
    size_t size();

  private:
    std::mutex mutex_;  // peers_
    std::unordered_map<uint64_t, std::shared_ptr<Peer>> peers_;
};

}  // namespace hwsched::runtime
