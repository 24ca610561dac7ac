/*
 * The runtime's own thread: it accepts connections and reads their hello,
 * reads control connections (one-way transactions, releases, the death of a
 * peer), sends what connections have queued once their peer has room, runs
 * death notices and other posted tasks, and ticks twice a second for the
 * stall sweep.
 *
 * It never runs a two-way transaction: those are read and run by the thread
 * that waits for them or by a pool thread.
 *
 * Threading: every method is safe from any thread. Handlers and tasks run on
 * the loop thread with no lock of the loop held. The loop is never destroyed
 * (it belongs to the process state, which lives until the process ends), so
 * it never blocks the exit of the process.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "os/unique_fd.h"

namespace hwsched::runtime {

class EventLoop {
  public:
    using Handler = std::function<void()>;

    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Calls on_readable on the loop thread each time fd is readable (or has
    // hung up), until unwatch(). Returns the watch's id, or 0 when the loop
    // cannot watch it. The fd must stay open until unwatch().
    uint64_t watch(int fd, Handler on_readable);
    // Calls on_writable on the loop thread once fd has room to write (or
    // has failed), then not again until rearmWritable(id). A descriptor may
    // be watched for reading and for writing at once (the two are kept in
    // separate sets). Returns the watch's id, or 0. unwatch() ends it.
    uint64_t watchWritable(int fd, Handler on_writable);
    void rearmWritable(uint64_t id);
    void unwatch(uint64_t id);
    // Stops (paused) or starts again the calls of a watch, which stays
    // registered: for a descriptor that stays readable while its handler
    // cannot make progress (a listener with no descriptor to accept into).
    void setPaused(uint64_t id, bool paused);

    void post(Handler task);
    void setTick(Handler tick);

  private:
    // Starts the thread and the epoll set on first use.
    bool ensureStarted();
    void run();

    std::mutex mutex_;
    bool started_ = false;
    os::UniqueFd epoll_;
    // Writability watches, one-shot; itself watched in epoll_ for readiness.
    os::UniqueFd writers_;
    os::UniqueFd wake_;
    uint64_t next_id_ = 1;
    struct Watch {
        int fd;
        Handler handler;
        bool paused = false;
        bool writable = false;  // in writers_, not epoll_
    };
    uint64_t add(int fd, Handler handler, bool writable);
    void dispatch(uint64_t id);
    std::unordered_map<uint64_t, Watch> watches_;
    std::deque<Handler> tasks_;
    Handler tick_;
};

}  // namespace hwsched::runtime
