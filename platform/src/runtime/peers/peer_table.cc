/*
 * Maps (process key, session) to its peer record, ordered so that the sessions of one process lie
 * side by side and a walk from {key, 0} meets them all. Death takes two steps: markDead() leaves
 * the entry in the map, and remove() erases it once the control connections have been read.
 */
#include "runtime/peers/peer_table.h"

namespace hwsched::runtime {

std::shared_ptr<Peer> PeerTable::findOrAdd(uint64_t session, const PeerCredentials& credentials) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::pair<uint64_t, uint64_t> name{credentials.key, session};
    auto found = peers_.find(name);
    if (found != peers_.end()) return found->second;
    // Another session of the same process, if one is known, lends its share.
    std::shared_ptr<ProcessShare> share;
    auto sibling = peers_.lower_bound({credentials.key, 0});
    // With sessions 5 and 9 of key 7 known, the bound lands on (7, 5); if only key 8 follows, the
    // key comparison rejects it. Key 0 names no process, so such records share nothing.
    if (credentials.key != 0 && sibling != peers_.end() && sibling->first.first == credentials.key) {
        share = sibling->second->sharedProcessShare();
    }
    // Counts up from 1, so a process added again after remove() gets a new number and is not
    // mistaken for its old record in tables keyed by it.
    auto peer = std::make_shared<Peer>(++last_key_, session, credentials, std::move(share));
    peers_.emplace(name, peer);
    return peer;
}

std::shared_ptr<Peer> PeerTable::findProcess(uint64_t process) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A live one first: a dead one's end is being read.
    std::shared_ptr<Peer> dead;
    for (auto it = peers_.lower_bound({process, 0}); it != peers_.end() && it->first.first == process;
         ++it) {
        if (!it->second->isDead()) return it->second;
        dead = it->second;
    }
    return dead;
}

std::vector<std::shared_ptr<Peer>> PeerTable::sessionsOf(uint64_t process) {
    std::vector<std::shared_ptr<Peer>> sessions;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = peers_.lower_bound({process, 0}); it != peers_.end() && it->first.first == process;
         ++it) {
        sessions.push_back(it->second);
    }
    return sessions;
}

bool PeerTable::markDead(const std::shared_ptr<Peer>& peer,
                         std::vector<std::shared_ptr<Connection>>* controls) {
    // The peer's own atomic flag picks one winner among racing callers; the others leave *controls
    // untouched.
    if (!peer->markDead()) return false;
    *controls = peer->shutdownAllButControls();
    return true;
}

void PeerTable::remove(const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find({peer->process(), peer->session()});
    // The same name may have been added again since, so only this very record is erased.
    if (found != peers_.end() && found->second == peer) peers_.erase(found);
}

std::vector<std::shared_ptr<Peer>> PeerTable::all() {
    std::vector<std::shared_ptr<Peer>> peers;
    std::lock_guard<std::mutex> lock(mutex_);
    peers.reserve(peers_.size());
    for (const auto& [name, peer] : peers_) peers.push_back(peer);
    return peers;
}

size_t PeerTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

}  // namespace hwsched::runtime
