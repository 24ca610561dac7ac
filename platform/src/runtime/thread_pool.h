/*
 * The binder thread pool: threads that wait together on the incoming call
 * connections and on a queue of work (one-way transactions to run).
 *
 * The thread that takes a connection's readiness reads its request, runs it
 * and writes the reply itself: there is no hand-off between a reader and a
 * worker. A connection is armed one-shot in the shared set, so one thread at
 * a time serves it.
 *
 * A thread that has served a connection's frame keeps the connection and
 * waits for its caller's next request itself. While another thread waits in
 * the shared set, it waits first in a blocking read bounded by
 * kKeptConnectionWait (a caller in a loop is back well within it, and its
 * request wakes this thread directly); otherwise, and after the bound, it
 * waits on the connection and the shared set at once. Nothing is kept from
 * other connections or from the work queue, even with one thread:
 *   - after each served frame, while the shared set may hold events that no
 *     idle thread is there to take, the thread looks, and takes one when
 *     there is one (so a caller that calls without a pause does not keep
 *     its thread from the others);
 *   - the last thread out of the shared set never waits in the bounded read,
 *     so a request on another connection never waits for its bound; the
 *     bound only limits how long the pool runs a thread short when the
 *     watching thread takes work meanwhile;
 *   - a thread that takes an event gives its kept connection back to the
 *     shared set first, where it waits behind what came before it (or to
 *     the work queue, when its next frames are read already);
 *   - a connection whose peer sends frames without waiting for replies is
 *     served one frame at a time, with the same look between frames.
 *
 * Threading: every method is safe from any thread. The pool lives as long
 * as the process.
 */
#pragma once

#include <atomic>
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

    // How a thread comes to serve a connection.
    enum class Take {
        kFromSharedSet,  // its readiness event: handed over by the thread that armed it
        kReadable,       // this thread holds it (kept, or from the queue) and it has bytes
        kAwaitNext,      // kept by this thread, which served its last frame: wait (bounded)
        kSpinNext,       // the same, for the last thread out of the shared set: only a
                         // brief spin where the connection's transport has one, no sleep
    };
    // What serving a connection (one frame at most) came to.
    struct Served {
        int fd = -1;          // the descriptor to wait on while this thread keeps it;
                              // -1 once the connection is closed
        bool frames = false;  // a frame was served (so its caller may be back soon)
        bool more = false;    // bytes of its next frames are read already: serve it again
                              // without waiting (the descriptor will not signal them)
    };
    using Server = std::function<Served(void* connection, Take take)>;
    // Arms a kept connection again: its thread leaves it for other work.
    using Release = std::function<void(void* connection)>;

    ThreadPool(Server server, Release release)
        : server_(std::move(server)), release_(std::move(release)) {}

    [[nodiscard]] bool setMaxThreads(uint32_t count);
    void start();
    // The calling thread serves, beside the pool's own threads (started
    // before or after, or never), until leaveJoined().
    void join();
    // Makes every joined thread return from join(), now and later; the
    // pool's own threads serve on. A joined thread that runs a transaction
    // returns once it is done with it.
    void leaveJoined();
    // True once any thread serves.
    bool started() const;

    // Arms connection (its pollFd is fd) for one readiness event.
    [[nodiscard]] bool arm(int fd, void* connection, bool first);
    // For a connection that is not armed.
    void disarm(int fd);

    void post(Work work);
    // Queues a kept connection that has read bytes of its next frames for
    // the next free thread, as work: arming would not bring them up.
    void postReady(void* connection);

  private:
    bool ensureEpoll();  // with mutex_ held
    void serve(bool joined);
    // Runs what one event of the shared set stands for. Returns the
    // connection the thread keeps, or null.
    void* dispatch(void* tag, int wake, Served* served);
    // Whether the shared set may hold an event that no thread takes now.
    bool othersMayWait() const {
        return waiting_.load(std::memory_order_acquire) > 0 &&
               idle_.load(std::memory_order_acquire) == 0;
    }

    Server server_;
    Release release_;
    mutable std::mutex mutex_;
    bool started_ = false;  // the pool's own threads run
    uint32_t joined_ = 0;   // threads that joined it
    uint32_t max_threads_ = kDefaultPoolThreads;
    os::UniqueFd epoll_;
    os::UniqueFd wake_;
    // Readable for good once joined threads are to leave (never read, so
    // that every one of them sees it).
    os::UniqueFd leave_;
    std::atomic<bool> leaving_{false};
    struct Job {
        Work work;
        void* connection = nullptr;  // or a connection to serve (postReady)
    };
    std::deque<Job> work_;
    void queue(Job job);  // with mutex_ held
    // Connections armed in the shared set plus work posted and not taken:
    // while it is zero the set has nothing to deliver, and a thread that
    // keeps a connection need not look at it.
    std::atomic<int64_t> waiting_{0};
    // Threads blocked in the shared set's wait, which take what comes.
    std::atomic<uint32_t> idle_{0};
};

}  // namespace hwsched::runtime
