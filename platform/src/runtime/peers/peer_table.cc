/*
 * Keeps one shared Peer per nonce, with the map guarded by mutex_. A death takes two steps:
 * markDead() ends connections but leaves the peer in the map, where find() still returns it, and
 * remove() later erases it.
 */
#include "runtime/peers/peer_table.h"

namespace hwsched::runtime {

std::shared_ptr<Peer> PeerTable::findOrAdd(uint64_t nonce, const PeerCredentials& credentials) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(nonce);
    if (found != peers_.end()) {
        // Another process may not speak for this one.
        if (found->second->credentials().pid != credentials.pid) return nullptr;
        return found->second;
    }
    auto peer = std::make_shared<Peer>(nonce, credentials);
    peers_.emplace(nonce, peer);
    return peer;
}

std::shared_ptr<Peer> PeerTable::find(uint64_t nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(nonce);
    return found == peers_.end() ? nullptr : found->second;
}

bool PeerTable::markDead(const std::shared_ptr<Peer>& peer,
                         std::vector<std::shared_ptr<Connection>>* controls) {
    // Only the first caller gets past this; for later ones *controls is left untouched.
    if (!peer->markDead()) return false;
    *controls = peer->shutdownAllButControls();
    return true;
}

void PeerTable::remove(const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(peer->nonce());
    // The pointer is compared as well as the nonce, so a late removal of an old peer cannot erase
    // a newer one recorded under the same nonce.
    if (found != peers_.end() && found->second == peer) peers_.erase(found);
}

std::vector<std::shared_ptr<Peer>> PeerTable::all() {
    std::vector<std::shared_ptr<Peer>> peers;
    // The result is a snapshot whose references keep the peers alive even if they are removed
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    peers.reserve(peers_.size());
    for (const auto& [nonce, peer] : peers_) peers.push_back(peer);
    return peers;
}

size_t PeerTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

}  // namespace hwsched::runtime
