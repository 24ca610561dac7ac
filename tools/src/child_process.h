/*
 * A child process for the demo: started with posix_spawn, stopped with a
 * signal and a bounded wait, and killed and reaped by the destructor if it is
 * still there, so no path leaves it behind.
 */
#pragma once

#include <android/binder_auto_utils.h>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::cli {

class ChildProcess {
  public:
    /* Runs argv[0] with argv and the current environment; standard output
     * goes to /dev/null when quiet. Empty, with *error set, on failure. */
    [[nodiscard]] static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                                           bool quiet, std::string* error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    /* The wait status if the child has ended (it is then reaped); nothing
     * while it runs. Does not block. */
    [[nodiscard]] std::optional<int> exited();

    /* Sends signal and waits up to bound for the child to end: its wait
     * status, or nothing when it is still running after bound. */
    [[nodiscard]] std::optional<int> stop(int signal, std::chrono::milliseconds bound);

  private:
    ChildProcess(pid_t pid, ndk::ScopedFileDescriptor pidfd)
        : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_;
    ndk::ScopedFileDescriptor pidfd_;  // readable once the child ends; -1 if unsupported
    bool reaped_ = false;
};

/* "signal SIGTERM" or "exit status 3", for messages. */
std::string describeWaitStatus(int status);

/* A fresh private directory (mode 0700), removed with its contents by the
 * destructor. */
class TempDir {
  public:
    [[nodiscard]] static std::optional<TempDir> make(const std::string& prefix, std::string* error);
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }

  private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace hwsched::cli
