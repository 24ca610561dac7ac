/*
 * Deadlines for the reads of gRPC streams, whose blocking reads take none:
 * one thread cancels the context of a read whose deadline passes.
 */
#pragma once

#include <grpcpp/client_context.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace hwsched::bridge {

class Deadlines {
  public:
    Deadlines();
    ~Deadlines();
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // Cancels `context` once `when` has passed, unless disarm() comes first.
    uint64_t arm(grpc::ClientContext* context, std::chrono::steady_clock::time_point when);
    // True when the deadline had passed and the context was cancelled. Once
    // it returns, the context is not touched again.
    bool disarm(uint64_t ticket);

  private:
    struct Entry {
        std::chrono::steady_clock::time_point when;
        grpc::ClientContext* context;
    };
    void watch();

    std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    std::map<uint64_t, Entry> armed_;
    std::map<uint64_t, bool> fired_;
    uint64_t next_ = 1;
    // When the watcher wakes next; min() while it is awake and will look.
    std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::min();
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace hwsched::bridge
