/*
 * Runs handlers, posted tasks and a tick one after another on a single thread that sleeps in
 * epoll_wait. Other threads change the watch table under mutex_ and add descriptors to one of two
 * epoll sets, where the kernel hands back just a numeric id. dispatch() looks that id up again
 * under the lock, so an event for a watch removed meanwhile is dropped. The first watch or posted
 * task starts the thread.
 */
#include "runtime/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "os/syscall.h"

namespace hwsched::runtime {
namespace {

// The tick drives the stall sweep; half a second keeps a stalled peer's
// grace close to its named timeout at no measurable cost.
constexpr int kTickMs = 500;
// Watch ids count up from 1, so neither of these two values meets a watch's id in data.u64.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kWritersId = ~uint64_t{0};

}  // namespace

bool EventLoop::ensureStarted() {
    // Called with mutex_ held.
    if (started_) return true;
    // A failed attempt leaves started_ false: the next watch or task comes back here, and reset()
    // replaces any descriptors left from it.
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    writers_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !writers_.valid() || !wake_.valid()) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return false;
    event.data.u64 = kWritersId;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, writers_.get(), &event) != 0) return false;
    std::thread(&EventLoop::run, this).detach();
    started_ = true;
    return true;
}

uint64_t EventLoop::watch(int fd, Handler on_readable) {
    return add(fd, std::move(on_readable), false);
}

uint64_t EventLoop::watchWritable(int fd, Handler on_writable) {
    return add(fd, std::move(on_writable), true);
}

uint64_t EventLoop::add(int fd, Handler handler, bool writable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureStarted()) return 0;
    const uint64_t id = next_id_++;
    watches_.emplace(id, Watch{fd, std::move(handler), false, writable});
    epoll_event event{};
    // Reading is level-triggered, so an fd with bytes left over is reported again next round. Room
    // to write is there nearly all the time; without one-shot an idle socket would keep the loop
    // spinning.
    event.events = writable ? EPOLLOUT | EPOLLONESHOT : EPOLLIN | EPOLLRDHUP;
    event.data.u64 = id;
    if (::epoll_ctl(writable ? writers_.get() : epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        watches_.erase(id);
        return 0;
    }
    return id;
}

void EventLoop::rearmWritable(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end() || !found->second.writable) return;
    epoll_event event{};
    // If fd already has room, arming it again reports it at once.
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.u64 = id;
    (void)::epoll_ctl(writers_.get(), EPOLL_CTL_MOD, found->second.fd, &event);
}

void EventLoop::unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    if (!found->second.paused) {
        (void)::epoll_ctl(found->second.writable ? writers_.get() : epoll_.get(), EPOLL_CTL_DEL,
                          found->second.fd, nullptr);
    }
    watches_.erase(found);
}

void EventLoop::setPaused(uint64_t id, bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watches_.find(id);
    if (found == watches_.end() || found->second.writable || found->second.paused == paused) return;
    if (paused) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
    } else {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = id;
        // On failure paused stays true, matching the epoll set, and a later call can try again.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, found->second.fd, &event) != 0) return;
    }
    found->second.paused = paused;
}

void EventLoop::dispatch(uint64_t id) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = watches_.find(id);
        if (found == watches_.end() || found->second.paused) return;  // meanwhile
        // Copied, since the handler may unwatch its own id and destroy the stored one while it
        // runs.
        handler = found->second.handler;
    }
    handler();
}

void EventLoop::post(Handler task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureStarted()) return;
    tasks_.push_back(std::move(task));
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
}

void EventLoop::setTick(Handler tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = std::move(tick);
}

void EventLoop::run() {
    constexpr int kBatch = 32;
    epoll_event events[kBatch];
    auto next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
    for (;;) {
        const int n = os::sysCall([&] { return ::epoll_wait(epoll_.get(), events, kBatch, kTickMs); });
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) {
                // One read sets the eventfd back to zero: three posts leave it at 3, and the drain
                // below runs all three tasks.
                uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof(count));
                continue;
            }
            if (events[i].data.u64 == kWritersId) {
                epoll_event writable[kBatch];
                // Of 40 ready descriptors this takes 32; writers_ stays readable for the other 8,
                // which come next round.
                const int m = os::sysCall([&] { return ::epoll_wait(writers_.get(), writable, kBatch, 0); });
                for (int j = 0; j < m; ++j) dispatch(writable[j].data.u64);
                continue;
            }
            dispatch(events[i].data.u64);
        }
        // The lock is free while a task runs, so a task may post another, which runs in this same
        // round.
        for (;;) {
            Handler task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty()) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Counted from now, so late ticks are not made up in a burst. An event at 300 ms is
            // too early for a tick, and a quiet wait after it lasts until about 800 ms.
            next_tick = now + std::chrono::milliseconds(kTickMs);
            Handler tick;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                tick = tick_;
            }
            if (tick) tick();
        }
    }
}

}  // namespace hwsched::runtime
