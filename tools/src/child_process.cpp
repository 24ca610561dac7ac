/*
 * Starts and stops child processes and manages a temporary directory that is removed at scope
 * exit. A ChildProcess owns its pid until waitpid() has collected it: reaped_ records that, and
 * once it is set no method signals or waits for that pid, which the system may have given to
 * another process. stop() sends a signal and then alternates between exited() and a bounded wait.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace hwsched::cli {
namespace {

ndk::ScopedFileDescriptor openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // On failure this holds -1, and stop() falls back to sleeping between checks.
    return ndk::ScopedFileDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    return ndk::ScopedFileDescriptor();
#endif
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, bool quiet,
                                                std::string* error) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawn() does not search PATH, so argv[0] has to be a path, and argv must not be empty.
    // It returns the error number itself instead of setting errno.
    const int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        *error = "cannot start " + argv[0] + ": " + std::strerror(result);
        return std::nullopt;
    }
    return ChildProcess(pid, openPidfd(pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), reaped_(other.reaped_) {
    // Ownership of the pid moves; otherwise the source's destructor would kill the child.
    other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> ChildProcess::exited() {
    if (reaped_) return std::nullopt;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return std::nullopt;
    reaped_ = true;
    return status;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds bound) {
    if (reaped_) return std::nullopt;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Checked before the deadline, so even a zero bound gets one look. When the bound passes,
        // the child stays owned and unreaped, and the caller can call stop() again with a stronger
        // signal.
        if (std::optional<int> status = exited()) return status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_.get() >= 0) {
            // A pidfd becomes readable when its process exits, which ends the poll early.
            pollfd ready{pidfd_.get(), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        } else {
            // No pidfd on this kernel: look again shortly.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("signal ") +
               (name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
    }
    return "wait status " + std::to_string(status);
}

std::optional<TempDir> TempDir::make(const std::string& prefix, std::string* error) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp() overwrites the XXXXXX in place, so pattern is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot create a directory like " + pattern + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return TempDir(pattern);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing out of a destructor; the
    // result is ignored.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace hwsched::cli
