#include "runtime/output_flusher.h"

#include <vector>

#include "os/detached_thread.h"
#include "runtime/limits.h"

namespace hwsched::runtime {

void OutputFlusher::flushWhenWritable(Connection& connection) {
    std::shared_ptr<Connection> owner = connection.weak_from_this().lock();
    if (!owner) {
        // Not shared, so not one of the runtime's: nothing would ever send
        // its queue.
        connection.cut();
        return;
    }
    if (!connection.pollFdSignalsRoom()) {
        {
            // Known to the sweep, with no watch of the loop.
            std::lock_guard<std::mutex> lock(mutex_);
            watches_.try_emplace(&connection, Watch{owner, 0});
        }
        if (os::startDetached([owner] { flushByWaiting(owner); }) != STATUS_OK) owner->cut();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = watches_.find(&connection);
        if (found != watches_.end()) {
            loop_.rearmWritable(found->second.id);
            return;
        }
        Connection* key = &connection;
        const uint64_t id =
                loop_.watchWritable(connection.pollFd(), [this, key] { onWritable(key); });
        if (id != 0) {
            watches_.emplace(key, Watch{owner, id});
            return;
        }
    }
    // Nothing would ever send the queue: the peer loses the connection now
    // rather than after the bound.
    owner->cut();
}

void OutputFlusher::flushByWaiting(const std::shared_ptr<Connection>& connection) {
    // Ends once the queue is sent or the connection cut (the sweep cuts it
    // at the bound, which ends the wait too).
    while (connection->flush() == Connection::Flush::kMore) {
        (void)connection->waitWritable(static_cast<int>(kFlushWaitSlice.count()));
    }
}

void OutputFlusher::forget(Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(&connection);
    if (found == watches_.end()) return;
    if (found->second.id != 0) loop_.unwatch(found->second.id);
    watches_.erase(found);
}

void OutputFlusher::onWritable(Connection* key) {
    std::shared_ptr<Connection> connection;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = watches_.find(key);
        if (found == watches_.end()) return;
        connection = found->second.connection.lock();
        id = found->second.id;
    }
    if (!connection) return;  // going: its destructor forgets it
    if (connection->flush() == Connection::Flush::kMore) loop_.rearmWritable(id);
    // The last reference may go here, and its destructor take mutex_.
}

void OutputFlusher::sweep(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.reserve(watches_.size());
        for (const auto& [key, watch] : watches_) {
            if (std::shared_ptr<Connection> connection = watch.connection.lock()) {
                connections.push_back(std::move(connection));
            }
        }
    }
    for (const std::shared_ptr<Connection>& connection : connections) {
        (void)connection->cutIfStalled(now, kSendStallTimeout);
    }
}

}  // namespace hwsched::runtime
