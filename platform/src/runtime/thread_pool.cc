#include "runtime/thread_pool.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "core/binder.h"
#include "os/syscall.h"
#include "runtime/limits.h"

namespace hwsched::runtime {
namespace {

// The work queue's wake-up; connections carry their own pointer, which is
// never null.
void* const kWorkTag = nullptr;

}  // namespace

bool ThreadPool::setMaxThreads(uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || count > kMaxPoolThreads) return false;
    max_threads_ = count;
    return true;
}

bool ThreadPool::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ || joined_ > 0;
}

bool ThreadPool::ensureEpoll() {
    if (epoll_.valid()) return true;
    os::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    os::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    os::UniqueFd leave(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.valid() || !wake.valid() || !leave.valid()) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = kWorkTag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return false;
    epoll_ = std::move(epoll);
    wake_ = std::move(wake);
    leave_ = std::move(leave);
    return true;
}

void ThreadPool::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    if (!ensureEpoll()) core::fatal("binder thread pool: cannot make its epoll set");
    started_ = true;
    for (uint32_t i = 0; i < max_threads_; ++i) {
        std::thread([this] { serve(false); }).detach();
    }
}

void ThreadPool::join() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ensureEpoll()) core::fatal("binder thread pool: cannot make its epoll set");
        ++joined_;
    }
    serve(true);
    std::lock_guard<std::mutex> lock(mutex_);
    --joined_;
}

void ThreadPool::leaveJoined() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureEpoll()) core::fatal("binder thread pool: cannot make its epoll set");
    leaving_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(leave_.get(), &one, sizeof(one));
}

bool ThreadPool::arm(int fd, void* connection, bool first) {
    int epoll = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ensureEpoll()) return false;
        epoll = epoll_.get();
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = connection;
    // Counted before the event can be taken, so the count never drops below
    // what the set holds.
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    if (::epoll_ctl(epoll, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0) return true;
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

void ThreadPool::disarm(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoll_.valid()) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void ThreadPool::queue(Job job) {
    if (!ensureEpoll()) core::fatal("binder thread pool: cannot make its epoll set");
    work_.push_back(std::move(job));
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
}

void ThreadPool::post(Work work) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue(Job{std::move(work), nullptr});
}

void ThreadPool::postReady(void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue(Job{nullptr, connection});
}

void* ThreadPool::dispatch(void* tag, int wake, Served* served) {
    if (tag != kWorkTag) {
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        *served = server_(tag, Take::kFromSharedSet);
        return served->fd >= 0 ? tag : nullptr;
    }
    uint64_t count = 0;
    if (::read(wake, &count, sizeof(count)) != sizeof(count)) return nullptr;  // another took it
    Job job;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (work_.empty()) return nullptr;
        job = std::move(work_.front());
        work_.pop_front();
    }
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    if (job.connection != nullptr) {
        // Handed over through the queue's lock.
        *served = server_(job.connection, Take::kReadable);
        return served->fd >= 0 ? job.connection : nullptr;
    }
    job.work();
    return nullptr;
}

void ThreadPool::serve(bool joined) {
    int epoll = -1, wake = -1, leave = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        epoll = epoll_.get();
        wake = wake_.get();
        leave = leave_.get();
    }
    // A joined thread also waits on `leave`; the pool's own never do.
    const int leave_fd = joined ? leave : -1;
    void* kept = nullptr;  // the connection this thread waits on, armed by nobody
    Served served;         // what serving it last came to
    epoll_event event{};
    // Takes an event of the shared set (without waiting) for a thread that
    // keeps a connection; the kept one goes back to the set first, so that
    // it is not left unserved while this thread is away.
    auto takeShared = [&] {
        if (os::sysCall([&] { return ::epoll_wait(epoll, &event, 1, 0); }) != 1) return false;
        release_(kept);
        kept = dispatch(event.data.ptr, wake, &served);
        return true;
    };
    for (;;) {
        if (joined && leaving_.load(std::memory_order_acquire)) {
            if (kept != nullptr) release_(kept);
            return;
        }
        if (kept == nullptr) {
            idle_.fetch_add(1, std::memory_order_acq_rel);
            int n = 0;
            if (joined) {
                pollfd fds[2] = {{epoll, POLLIN, 0}, {leave_fd, POLLIN, 0}};
                if (os::sysCall([&] { return ::poll(fds, 2, -1); }) > 0 &&
                    (fds[0].revents & POLLIN) != 0) {
                    n = os::sysCall([&] { return ::epoll_wait(epoll, &event, 1, 0); });
                }
            } else {
                n = os::sysCall([&] { return ::epoll_wait(epoll, &event, 1, -1); });
            }
            idle_.fetch_sub(1, std::memory_order_acq_rel);
            if (n == 1) kept = dispatch(event.data.ptr, wake, &served);
            continue;
        }
        if (served.more) {
            if (othersMayWait() && takeShared()) continue;
            served = server_(kept, Take::kReadable);
        } else if (served.frames && idle_.load(std::memory_order_acquire) > 0) {
            // Its caller is likely back soon, and another thread watches the
            // shared set meanwhile: wait for the caller in a blocking read.
            // The last thread out of the set waits in poll below instead, so
            // that a request on another connection never waits for the
            // read's bound (a clock tick: up to milliseconds).
            served = server_(kept, Take::kAwaitNext);
        } else {
            // A transport that can catch the caller's next request in a
            // brief spin (shared memory, peer on another CPU) tries that
            // first: poll would cost the request a wake-up.
            if (served.frames) {
                served = server_(kept, Take::kSpinNext);
                if (served.fd < 0) {
                    kept = nullptr;
                    continue;
                }
                if (served.frames) continue;
            }
            // The shared set is readable when it holds an event that no
            // thread waiting in it has taken yet.
            pollfd fds[3] = {{served.fd, POLLIN | POLLRDHUP, 0}, {epoll, POLLIN, 0}, {leave_fd, POLLIN, 0}};
            if (os::sysCall([&] { return ::poll(fds, joined ? 3 : 2, -1); }) < 0) {
                // Not a state to spin in: the connection goes back to the set.
                release_(kept);
                kept = nullptr;
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0 && takeShared()) continue;
            if (fds[0].revents == 0) continue;
            served = server_(kept, Take::kReadable);
        }
        if (served.fd < 0) kept = nullptr;
    }
}

}  // namespace hwsched::runtime
