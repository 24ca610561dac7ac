#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_protocol.h"
#include "support/environment.h"

namespace hwsched::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    os::UniqueFd read;
    os::UniqueFd write;
};

bool makePipe(Pipe* pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe->read.reset(fds[0]);
    pipe->write.reset(fds[1]);
    return true;
}

// Moves `fd` above the numbers that the child's ends take, so that
// dup2(fd, kReportFd) never meets a descriptor that already has that number
// (which would leave it close-on-exec).
os::UniqueFd above(os::UniqueFd fd) {
    return os::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kCommandFd + 1));
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// This process's environment, with the child's variables and the parent's
// pid that the child protocol reads.
std::vector<std::string> childEnvironment(const ChildProcess::Environment& extra) {
    EnvironmentChanges changes;
    for (const auto& [name, value] : extra) changes[name] = value;
    changes[kParentPidVariable] = std::to_string(::getpid());
    return environmentWith(changes);
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::string& role, const std::vector<std::string>& args,
                                 const Environment& env, const std::vector<std::string>& launcher) {
    ChildProcess child;
    Pipe reports, commands;
    if (!makePipe(&reports) || !makePipe(&commands)) {
        std::perror("hwsched test support: pipe2");
        return child;
    }
    reports.write = above(std::move(reports.write));
    commands.read = above(std::move(commands.read));

    // Through a launcher, "/proc/self/exe" would name the launcher itself.
    std::string self = "/proc/self/exe";
    if (!launcher.empty()) {
        char path[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (n <= 0) {
            std::perror("hwsched test support: readlink /proc/self/exe");
            return child;
        }
        self.assign(path, static_cast<size_t>(n));
    }
    std::vector<std::string> argv(launcher);
    argv.push_back(self);
    argv.push_back(std::string(kRoleFlag) + role);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = childEnvironment(env);
    std::vector<char*> argvPointers = execPointers(argv);
    std::vector<char*> envpPointers = execPointers(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reports.write.get(), kReportFd);
    posix_spawn_file_actions_adddup2(&actions, commands.read.get(), kCommandFd);
    pid_t pid = -1;
    const int error = launcher.empty() ? ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argvPointers.data(),
                                                       envpPointers.data())
                                       : ::posix_spawnp(&pid, launcher[0].c_str(), &actions, nullptr,
                                                        argvPointers.data(), envpPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "hwsched test support: posix_spawn: %s\n", std::strerror(error));
        return child;
    }
    child.pid_ = pid;
    // The pid cannot be reused before we reap it, so this names our child.
    child.pidFd_.reset(pidfdOpen(pid));
    if (!child.pidFd_) std::perror("hwsched test support: pidfd_open");
    child.reports_ = std::move(reports.read);
    child.commands_ = std::move(commands.write);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::move(other.pidFd_)),
      reports_(std::move(other.reports_)),
      commands_(std::move(other.commands_)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        reports_ = std::move(other.reports_);
        commands_ = std::move(other.commands_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    pidFd_.reset();
    reports_.reset();
    commands_.reset();
}

bool ChildProcess::waitReady(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return false;
        if (*line == kReadyLine) return true;
        std::fprintf(stderr, "hwsched test support: child %d reported '%s' before it was ready\n", pid_,
                     line->c_str());
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (!reports_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!waitReadable(reports_.get(), std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(reports_.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reports_.reset();  // the child closed its end: it exited or exec'd away
            continue;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool ChildProcess::sendLine(const std::string& line) {
    if (!commands_) return false;
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        // A pipe write never raises SIGPIPE here: the test process ignores it
        // (runRoleOrTests), so a dead child is a plain EPIPE.
        const ssize_t n = ::write(commands_.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeCommands() { commands_.reset(); }

bool ChildProcess::kill(int signal) {
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

bool ChildProcess::stop(std::chrono::milliseconds timeout) {
    if (!kill(SIGSTOP)) return false;
    // kill() returns once the signal is pending: the child's threads run on
    // until one of them takes it, and only then do the others stop. The
    // parent learns that the whole group has stopped from waitid().
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, pid_, &info, WSTOPPED | WNOHANG) == 0) {
            if (info.si_pid == pid_) return info.si_code == CLD_STOPPED;
        } else if (errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whether every thread of `pid` is stopped: the process is stopped once
// each of them has taken the signal, which kill() does not wait for.
bool allThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool stopped = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "tid (comm) STATE ...": the name may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
            stopped = false;
        }
    }
    ::closedir(dir);
    return stopped;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (pidFd_ && !waitReadable(pidFd_.get(), timeout)) return std::nullopt;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid_) return std::nullopt;
    pid_ = -1;
    pidFd_.reset();
    commands_.reset();
    return status;
}

std::string ChildProcess::describe(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
    return "wait status " + std::to_string(waitStatus);
}

}  // namespace hwsched::testing
