/*
 * The binder thread pool: threads that wait together on the incoming call
 * connections and on a queue of work (one-way transactions to run).
 *
 * The thread that takes a connection's readiness reads its request, runs it
 * and writes the reply itself: there is no hand-off between a reader and a
 * worker. A connection is armed one-shot, so one thread at a time serves it,
 * and it is armed again once its frame is served.
 *
 * Threading: every method is safe from any thread. The pool lives as long
 * as the process.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "os/unique_fd.h"
#include "runtime/limits.h"

namespace hwsched::runtime {

class ThreadPool {
  public:
    using Work = std::function<void()>;
    // Serves a readable connection; returns true to arm it again.
    using Server = std::function<bool(void* connection)>;

    explicit ThreadPool(Server server) : server_(std::move(server)) {}

    [[nodiscard]] bool setMaxThreads(uint32_t count);
    void start();
    // The calling thread serves until the process ends, beside the pool's
    // own threads (started before or after, or never).
    [[noreturn]] void join();
    // True once any thread serves.
    bool started() const;

    // Arms connection (its pollFd is fd) for one readiness event.
    [[nodiscard]] bool arm(int fd, void* connection, bool first);
    void disarm(int fd);

    void post(Work work);

  private:
    bool ensureEpoll();  // with mutex_ held
    [[noreturn]] void serve();

    Server server_;
    mutable std::mutex mutex_;
    bool started_ = false;  // the pool's own threads run
    uint32_t joined_ = 0;   // threads that joined it
    uint32_t max_threads_ = kDefaultPoolThreads;
    os::UniqueFd epoll_;
    os::UniqueFd wake_;
    std::deque<Work> work_;
};

}  // namespace hwsched::runtime
