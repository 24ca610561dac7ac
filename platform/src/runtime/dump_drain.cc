#include "runtime/dump_drain.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/detached_thread.h"
#include "os/syscall.h"
#include "runtime/limits.h"

namespace hwsched::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Writes to the reader's descriptor that do not wait for it.
class ReaderOutput {
  public:
    explicit ReaderOutput(os::UniqueFd reader) : reader_(std::move(reader)) {
        struct stat info {};
        if (::fstat(reader_.get(), &info) != 0) {
            error_ = -errno;
            return;
        }
        if (S_ISSOCK(info.st_mode)) {
            kind_ = Kind::kSocket;
        } else if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
            kind_ = Kind::kFile;  // a write there never waits on a reader
        } else if (const int flags = ::fcntl(reader_.get(), F_GETFL);
                   flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            // Opening it again for writing would get round the reader's own
            // choice: what it opened read-only takes no dump.
            error_ = -EBADF;
        } else {
            // A pipe or a terminal: the descriptor's file is shared with the
            // client, so setting O_NONBLOCK on it would change the client's
            // writes too. Opening it again gives a file of our own.
            char path[64];
            std::snprintf(path, sizeof(path), "/proc/self/fd/%d", reader_.get());
            own_.reset(::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            if (own_.valid()) {
                kind_ = Kind::kOwnFile;
            } else if (errno == ENXIO) {
                error_ = -EPIPE;  // a pipe nobody reads any more
            } else {
                // Not to be opened again (another owner, no /proc): writes
                // go after poll says there is room, PIPE_BUF bytes at most,
                // which a pipe with room takes whole unless another writer
                // fills it first.
                kind_ = Kind::kShared;
            }
        }
    }

    binder_status_t error() const { return error_; }
    int fd() const { return own_.valid() ? own_.get() : reader_.get(); }

    // Bytes written, -EAGAIN when the reader has no room, or -errno.
    ssize_t write(const uint8_t* bytes, size_t size) {
        switch (kind_) {
            case Kind::kSocket:
                return os::sysCall([&] {
                    return ::send(reader_.get(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                });
            case Kind::kShared: {
                pollfd entry{reader_.get(), POLLOUT, 0};
                if (::poll(&entry, 1, 0) <= 0) return -EAGAIN;
                size = std::min<size_t>(size, PIPE_BUF);
                break;
            }
            case Kind::kFile:
            case Kind::kOwnFile:
                break;
        }
        return os::sysCall([&] { return ::write(fd(), bytes, size); });
    }

  private:
    enum class Kind { kSocket, kFile, kOwnFile, kShared };
    os::UniqueFd reader_;
    os::UniqueFd own_;
    Kind kind_ = Kind::kFile;
    binder_status_t error_ = STATUS_OK;
};

struct Drain {
    os::UniqueFd from;  // the pipe's reading end, non-blocking
    std::unique_ptr<ReaderOutput> to;
    std::function<void(binder_status_t)> finish;

    std::mutex mutex;
    std::condition_variable ended;
    bool callback_done = false;
    binder_status_t status = STATUS_OK;

    bool callbackDone() {
        std::lock_guard<std::mutex> lock(mutex);
        return callback_done;
    }

    // Forwards until the pipe ends, the output given up or not; the reason
    // the reader lost its dump, or STATUS_OK.
    binder_status_t forward() {
        binder_status_t lost = to->error();
        std::vector<uint8_t> pending;  // read from the pipe, not yet written
        size_t at = 0;                 // pending[at..] waits
        auto progress = Clock::now();  // the reader last took bytes, or had none waiting
        bool end = false;
        constexpr size_t kChunk = 64 * 1024;
        while (!end) {
            const bool waiting = lost == STATUS_OK && at < pending.size();
            const bool room = lost != STATUS_OK || pending.size() - at < kMaxDumpBufferedBytes;
            pollfd fds[2];
            nfds_t count = 0;
            if (room) fds[count++] = {from.get(), POLLIN, 0};
            if (waiting) fds[count++] = {to->fd(), POLLOUT, 0};
            auto wait = kDumpStallTimeout;
            if (waiting) {
                wait = std::chrono::ceil<std::chrono::milliseconds>(progress + kDumpStallTimeout -
                                                                    Clock::now());
            }
            (void)::poll(fds, count, static_cast<int>(std::max<int64_t>(wait.count(), 0)));

            if (room) {
                if (at > 0 && at * 2 >= pending.size()) {
                    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
                    at = 0;
                }
                const size_t old = pending.size();
                pending.resize(old + kChunk);
                const ssize_t n = os::sysCall([&] { return ::read(from.get(), pending.data() + old, kChunk); });
                pending.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
                // The end of the pipe, or nothing more from a callback that
                // has returned (a process it forked may hold the pipe open).
                if (n == 0 || (n < 0 && (n != -EAGAIN || callbackDone()))) end = true;
                if (lost != STATUS_OK) pending.clear(), at = 0;  // read only to be dropped
            }
            if (lost == STATUS_OK && at < pending.size()) {
                const ssize_t n = to->write(pending.data() + at, pending.size() - at);
                if (n > 0) {
                    at += static_cast<size_t>(n);
                    progress = Clock::now();
                } else if (n != -EAGAIN) {
                    lost = n < 0 ? static_cast<binder_status_t>(n) : -EPIPE;
                }
            }
            if (lost == STATUS_OK && at < pending.size() &&
                Clock::now() - progress > kDumpStallTimeout) {
                lost = STATUS_TIMED_OUT;
            }
            if (lost != STATUS_OK) pending.clear(), at = 0;
            if (at == pending.size()) progress = Clock::now();
            // Bytes read at the end still go to a reader that takes them.
            if (end && lost == STATUS_OK && at < pending.size()) end = false;
        }
        return lost;
    }

    static void run(const std::shared_ptr<Drain>& drain) {
        // A write to a pipe whose reader has gone raises SIGPIPE at the
        // writing thread: blocked here, and taken back after such a write,
        // so it never reaches the service's process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const binder_status_t lost = drain->forward();
        if (lost == -EPIPE) {
            const timespec now{0, 0};
            (void)::sigtimedwait(&pipe_signal, nullptr, &now);
        }
        drain->from.reset();
        binder_status_t status = lost;
        {
            // The callback may have closed its end itself before returning.
            std::unique_lock<std::mutex> lock(drain->mutex);
            drain->ended.wait(lock, [&] { return drain->callback_done; });
            if (status == STATUS_OK) status = drain->status;
        }
        drain->finish(status);
    }
};

}  // namespace

std::shared_ptr<void> DumpSlots::take(uint64_t process) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ >= kMaxDumpsInFlight) return nullptr;
        uint32_t& of_process = per_process_[process];
        if (of_process >= kMaxDumpsPerProcess) return nullptr;
        ++of_process;
        ++taken_;
    }
    return std::shared_ptr<void>(this, [this, process](void*) { give(process); });
}

void DumpSlots::give(uint64_t process) {
    std::lock_guard<std::mutex> lock(mutex_);
    --taken_;
    auto found = per_process_.find(process);
    if (found != per_process_.end() && --found->second == 0) per_process_.erase(found);
}

void runDump(os::UniqueFd reader, const std::function<binder_status_t(int fd)>& callback,
             std::function<void(binder_status_t)> finish) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return finish(-errno);
    os::UniqueFd from(ends[0]), into(ends[1]);
    const int flags = ::fcntl(from.get(), F_GETFL);
    if (flags < 0 || ::fcntl(from.get(), F_SETFL, flags | O_NONBLOCK) != 0) return finish(-errno);

    auto drain = std::make_shared<Drain>();
    drain->from = std::move(from);
    drain->to = std::make_unique<ReaderOutput>(std::move(reader));
    drain->finish = std::move(finish);
    if (const binder_status_t started = os::startDetached([drain] { Drain::run(drain); });
        started != STATUS_OK) {
        return drain->finish(started);
    }

    const binder_status_t status = callback(into.get());
    {
        std::lock_guard<std::mutex> lock(drain->mutex);
        drain->callback_done = true;
        drain->status = status;
    }
    drain->ended.notify_all();
    into.reset();  // the drain sees the pipe's end
}

}  // namespace hwsched::runtime
