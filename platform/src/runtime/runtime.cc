#include "runtime/runtime.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "parcel/parcel.h"
#include "runtime/handshake/listener.h"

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
      pool_(
              [this](void* incoming, ThreadPool::Take take) {
                  return serveCall(static_cast<IncomingCall*>(incoming), take);
              },
              [this](void* incoming) { releaseCall(static_cast<IncomingCall*>(incoming)); }) {
    loop_.setTick([this] { tick(); });
}

void Runtime::tick() {
    sweepStalled();
    expireTickets();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_fd_.valid() && !listeners_.empty()) spare_fd_ = openSpareDescriptor();
    }
    // Watched again; one still out of descriptors pauses again at its next
    // event, so it costs two wake-ups a second, not a spinning loop.
    for (uint64_t watch : paused_listeners_) loop_.setPaused(watch, false);
    paused_listeners_.clear();
}

std::shared_ptr<Connection> Runtime::makeConnection(std::unique_ptr<Channel> channel,
                                                    const ReceiveOptions& options) {
    auto connection = std::make_shared<Connection>(std::move(channel), options);
    connection->setFlusher(&flusher_);
    return connection;
}

}  // namespace hwsched::runtime
