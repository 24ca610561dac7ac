/*
 * Sends what connections have queued for their peers once the peers have
 * room: on the event loop's thread when the channel's descriptor tells of
 * room, else on a thread of its own that waits for room with the channel's
 * wait (it ends when the queue is sent or the connection cut). It cuts a connection whose peer has not
 * taken a queued frame within kSendStallTimeout (the loop's tick calls
 * sweep()). See transport/connection.h for why sends queue instead of waiting.
 *
 * Threading: every method is safe from any thread. A connection's writable
 * watch is made when it first queues and ends with the connection.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/event_loop.h"
#include "transport/connection.h"

namespace hwsched::runtime {

class OutputFlusher final : public Connection::Flusher {
  public:
    explicit OutputFlusher(EventLoop& loop) : loop_(loop) {}

    void flushWhenWritable(Connection& connection) override;
    void forget(Connection& connection) override;

    // Cuts the connections whose oldest queued frame has waited longer than
    // kSendStallTimeout; their readers see the end.
    void sweep(std::chrono::steady_clock::time_point now);

  private:
    // The longest one wait of a waiting flush lasts before it looks again.
    static constexpr std::chrono::milliseconds kFlushWaitSlice{500};

    void onWritable(Connection* key);
    static void flushByWaiting(const std::shared_ptr<Connection>& connection);

    EventLoop& loop_;
    std::mutex mutex_;  // watches_; never held while a connection sends
    struct Watch {
        std::weak_ptr<Connection> connection;
        uint64_t id = 0;  // the loop's watch; 0 for a connection flushed by waiting
    };
    std::unordered_map<Connection*, Watch> watches_;
};

}  // namespace hwsched::runtime
