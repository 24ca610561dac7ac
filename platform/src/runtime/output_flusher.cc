#include "runtime/output_flusher.h"

#include <vector>

#include "runtime/limits.h"

namespace hwsched::runtime {

void OutputFlusher::flushWhenWritable(Connection& connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = watches_.find(&connection);
        if (found != watches_.end()) {
            loop_.rearmWritable(found->second.id);
            return;
        }
        std::weak_ptr<Connection> weak = connection.weak_from_this();
        Connection* key = &connection;
        const uint64_t id =
                weak.expired() ? 0
                               : loop_.watchWritable(connection.pollFd(),
                                                     [this, key] { onWritable(key); });
        if (id != 0) {
            watches_.emplace(key, Watch{std::move(weak), id});
            return;
        }
    }
    // Nothing would ever send the queue: the peer loses the connection now
    // rather than after the bound.
    connection.cut();
}

void OutputFlusher::forget(Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(&connection);
    if (found == watches_.end()) return;
    loop_.unwatch(found->second.id);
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
