/*
 * The binder thread pool: threads that wait together on the incoming call
 * connections and on a queue of work (one-way transactions to run).
 *
 * The thread that takes a connection's readiness reads its request, runs it
 * and writes the reply itself: there is no hand-off between a reader and a
 * worker. A connection is armed one-shot in the shared set, so one thread at
 * a time serves it.
 *
 * A thread that has served a connection's frame may keep the connection and
 * wait for its next request itself, on the connection and the shared set at
 * once: a caller that calls again finds its thread waiting, without the
 * shared set's re-arm and wake-up in between. The moment the shared set holds
 * an event that no idle thread took (another connection's request, work to
 * run), the keeping thread takes it, and before it serves it gives its own
 * connection back to the shared set. So a kept connection never keeps a
 * thread from other connections or from the work queue, even with one
 * thread, and a connection that calls without a pause does not keep its
 * thread from the others.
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
    // Serves a connection that is readable (or that this thread kept and
    // whose descriptor is readable). Returns the descriptor to wait on when
    // the thread keeps the connection (nobody armed it), or -1 when the
    // connection was armed again or closed.
    using Server = std::function<int(void* connection, bool kept)>;
    // Arms a kept connection again: its thread leaves it for other work.
    using Release = std::function<void(void* connection)>;

    ThreadPool(Server server, Release release)
        : server_(std::move(server)), release_(std::move(release)) {}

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
    // Runs what one event of the shared set stands for. Returns the
    // connection the thread keeps, or null.
    void* dispatch(void* tag, int wake, int* kept_fd);

    Server server_;
    Release release_;
    mutable std::mutex mutex_;
    bool started_ = false;  // the pool's own threads run
    uint32_t joined_ = 0;   // threads that joined it
    uint32_t max_threads_ = kDefaultPoolThreads;
    os::UniqueFd epoll_;
    os::UniqueFd wake_;
    std::deque<Work> work_;
};

}  // namespace hwsched::runtime
