// The peers this process knows (runtime/peers/peer_table.cc): by the
// process the kernel names (runtime/peers/identity.h) and the session its
// hellos say. A session number is another process's only inside that
// process's own key, so no process can take, shadow or block another's
// record by saying its number.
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
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/peer.h"
#include "transport/channel.h"

namespace hwsched::runtime {

class PeerTable {
  public:
    // The session `session` of the process credentials.key, recorded now
    // when unknown.
    std::shared_ptr<Peer> findOrAdd(uint64_t session, const PeerCredentials& credentials);
    // A peer of the process with this key, or null. (A process that speaks
    // with one runtime has one.)
    std::shared_ptr<Peer> findProcess(uint64_t process);
    // Every peer of that process.
    std::vector<std::shared_ptr<Peer>> sessionsOf(uint64_t process);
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
    std::mutex mutex_;  // peers_, last_key_
    // By process key, then session.
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Peer>> peers_;
    uint64_t last_key_ = 0;
};

}  // namespace hwsched::runtime
