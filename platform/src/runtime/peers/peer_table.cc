// The peers this process knows, by nonce, and what a peer's death ends.

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"

namespace hwsched::runtime {

using core::StrongBinder;

std::shared_ptr<Peer> Runtime::peerFor(uint64_t nonce, const PeerCredentials& credentials) {
    if (nonce == nonce_ || nonce == 0) return nullptr;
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

void Runtime::peerDied(const std::shared_ptr<Peer>& peer) {
    if (!peer->markDead()) return;
    peer->shutdownAll();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = peers_.find(peer->nonce());
        if (found != peers_.end() && found->second == peer) peers_.erase(found);
    }
    // Everything the peer held of ours goes, and the tickets it was to
    // redeem; destroy callbacks may run here, with no lock of the runtime
    // held.
    exports_.dropPeer(peer->nonce());
    tickets_.dropHolder(peer->nonce());

    auto proxies = std::make_shared<std::vector<StrongBinder>>();
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        for (auto it = proxies_.lower_bound({peer->nonce(), 0});
             it != proxies_.end() && it->first.first == peer->nonce(); ++it) {
            if (it->second->tryIncStrong()) proxies->push_back(StrongBinder::adopt(it->second));
        }
    }
    auto links = std::make_shared<std::vector<Proxy::Link>>();
    for (StrongBinder& proxy : *proxies) {
        for (const Proxy::Link& link : static_cast<Proxy*>(proxy.get())->takeLinks()) {
            links->push_back(link);
        }
    }
    loop_.post([proxies, links] {
        for (const Proxy::Link& link : *links) {
            if (!link.recipient->isDeleted()) link.recipient->onDied(link.cookie);
            link.recipient->release();
        }
        proxies->clear();
    });
}

size_t Runtime::peerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

}  // namespace hwsched::runtime
