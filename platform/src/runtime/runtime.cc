#include "runtime/runtime.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "parcel/parcel.h"
#include "runtime/handshake/listener.h"
#include "runtime/peers/identity.h"

namespace hwsched::runtime {
namespace {

uint64_t makeNonce() {
    uint64_t nonce = 0;
    while (nonce == 0) {
        if (::getrandom(&nonce, sizeof(nonce), 0) != sizeof(nonce)) {
            nonce = (static_cast<uint64_t>(::getpid()) << 32) ^
                    static_cast<uint64_t>(
                            std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    return nonce;
}

}  // namespace

Runtime& Runtime::get() {
    // Never destroyed: threads of the runtime may use it until the process
    // ends.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Runtime::Runtime()
    : nonce_(makeNonce()),
      key_(processKeyOf(::getpid())),
      pool_(
              [this](void* incoming, ThreadPool::Take take) {
                  return serveCall(static_cast<IncomingCall*>(incoming), take);
              },
              [this](void* incoming) { releaseCall(static_cast<IncomingCall*>(incoming)); }),
      oneway_([this](OneWayJob& job) { runOneWay(job); },
              [this](std::function<void()> drain) {
                  if (pool_.started()) {
                      pool_.post(std::move(drain));
                  } else {
                      loop_.post(std::move(drain));
                  }
              },
              [this] { resumePaused(); }) {
    loop_.setTick([this] { tick(); });
}

void Runtime::tick() {
    sweepStalled();
    expireTickets();
    expireParked(TicketTable::Clock::now());
    listeners_.restoreSpare();
    // Watched again; one still out of descriptors pauses again at its next
    // event, so it costs two wake-ups a second, not a spinning loop.
    for (uint64_t watch : paused_listeners_) loop_.setPaused(watch, false);
    paused_listeners_.clear();
}

std::shared_ptr<Peer> Runtime::peerFor(uint64_t session, const PeerCredentials& credentials) {
    if (session == 0 || credentials.key == 0) return nullptr;
    if (credentials.key == key_ && session == nonce_) return nullptr;
    return peers_.findOrAdd(session, credentials);
}

void Runtime::peerDied(const std::shared_ptr<Peer>& peer) {
    // Blocked callers see the end now; the control connections end once
    // the loop has read what waits on them.
    std::vector<std::shared_ptr<Connection>> controls;
    if (!peers_.markDead(peer, &controls)) return;
    loop_.post([this, peer, controls = std::move(controls)] { finishDeath(peer, controls); });
}

void Runtime::finishDeath(const std::shared_ptr<Peer>& peer,
                          const std::vector<std::shared_ptr<Connection>>& controls) {
    // What the peer sent before its end still counts (a ticket notice, a
    // release): those bytes are in the socket or the ring, and are read
    // before the connection is ended from here.
    for (const std::shared_ptr<Connection>& control : controls) {
        (void)readWaiting(peer, control, false);
        control->shutdown();
    }
    peers_.remove(peer);
    // Everything the peer held of ours goes, and the tickets it was to
    // redeem; destroy callbacks may run here, with no lock of the runtime
    // held. Redemptions of its tickets are decided: it sends no more.
    exports_.dropPeer(peer->key());
    tickets_.dropHolder(peer->process());
    tickets_.issuerGone(peer->process(), TicketTable::Clock::now() + kDeadIssuerTicketLifetime);
    settleParked(peer->process(), true);
    dropParkedOf(peer->process());
    handOverDeathLinks(peer->key());
}

std::shared_ptr<Connection> Runtime::makeConnection(std::unique_ptr<Channel> channel,
                                                    const ReceiveOptions& options) {
    auto connection = std::make_shared<Connection>(std::move(channel), options);
    connection->setFlusher(&flusher_);
    return connection;
}

}  // namespace hwsched::runtime
