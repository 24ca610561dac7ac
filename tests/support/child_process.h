// A peer process for a test: the test binary itself, started fresh with
// posix_spawn and a role, so it shares no threads, locks or runtime state
// with the test process.
//
// The parent and the child talk through two pipes, line by line: the child's
// reports (reportReady(), report()) come out of readLine(), the parent's
// sendLine() goes to the child's readCommand(). Every wait has a bound. The
// destructor kills the child (SIGKILL) and reaps it, so a failing test leaves
// no process behind; a child also dies with its parent (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/unique_fd.h"
#include "support/wait.h"

namespace hwsched::testing {

class ChildProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts the test binary as role `role` with `args`; `env` adds to or
    // replaces entries of this process's environment. `launcher`, when given,
    // is a command (found on PATH) that runs the binary, such as
    // {"setpriv", "--reuid=65534", ...}: it must exec what follows it and
    // keep descriptors 3 and 4 open. On failure the child is not started()
    // and the reason has been printed.
    static ChildProcess spawn(const std::string& role, const std::vector<std::string>& args = {},
                              const Environment& env = {}, const std::vector<std::string>& launcher = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // True once the child has called reportReady(); false when it exited
    // first or the bound passed.
    [[nodiscard]] bool waitReady(std::chrono::milliseconds timeout = kDefaultWait);
    // The next line the child reported; nothing on EOF or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = kDefaultWait);
    // Sends one line to the child's readCommand().
    bool sendLine(const std::string& line);
    // Closes the parent's end of the command pipe: readCommand() in the child
    // then returns nothing.
    void closeCommands();

    // Sends `signal`; false when the child is already reaped.
    bool kill(int signal = SIGKILL);
    // Sends SIGSTOP and returns once every thread of the child has stopped;
    // false when that has not happened within the bound.
    [[nodiscard]] bool stop(std::chrono::milliseconds timeout = kDefaultWait);
    // The child's wait status once it has exited (reaping it); nothing when it
    // is still running when the bound passes.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = kDefaultWait);
    // "exit 0", "killed by signal 9", for messages.
    static std::string describe(int waitStatus);

private:
    ChildProcess() = default;
    void killAndReap();

    pid_t pid_ = -1;
    os::UniqueFd pidFd_;     // readable once the child has exited
    os::UniqueFd reports_;   // read end of the child's report pipe
    os::UniqueFd commands_;  // write end of the child's command pipe
    std::string pending_;  // report bytes read but not yet returned as a line
};

// Whether every thread of `pid` is stopped (from /proc, for any process).
bool allThreadsStopped(pid_t pid);

}  // namespace hwsched::testing
