// The built `hwsched` run as a user runs it: a fresh process with its own
// arguments and environment, standard output and error captured, every wait
// bounded, and the process killed and reaped by the destructor if a test
// leaves it running.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/unique_fd.h"
#include "support/environment.h"
#include "support/wait.h"

namespace hwsched::tools_test {

// Variables to set (a value) or remove (nothing) in the tool's environment;
// the rest is this process's.
using EnvChanges = testing::EnvironmentChanges;

struct ToolResult {
    bool finished = false;  // false: killed after the bound passed
    int wait_status = 0;
    std::string out;
    std::string err;

    // The exit code, or -1 when the tool did not exit normally.
    int exitCode() const;
    // For failure messages: how it ended and what it printed.
    std::string describe() const;
};

// Where the tool's standard output goes.
enum class Output {
    kCaptured,    // a pipe that the test reads
    kReaderGone,  // a pipe whose reading end is already closed (EPIPE)
    kFull,        // /dev/full (ENOSPC)
    kClosed,      // no descriptor at all (EBADF)
};

class ToolProcess {
  public:
    // With `max_descriptors`, the tool starts with that limit on its open
    // descriptors (RLIMIT_NOFILE), as under `ulimit -n`. `launcher`, when
    // given, is a command (found on PATH) that runs the tool, such as
    // {"setpriv", "--reuid=...", "--"}.
    static ToolProcess start(const std::vector<std::string>& args, const EnvChanges& env,
                             Output output = Output::kCaptured, rlim_t max_descriptors = 0,
                             const std::vector<std::string>& launcher = {});
    // Another program than the tool, argv[0] its path (or a name found on
    // PATH), run the same way.
    static ToolProcess startProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                                    Output output = Output::kCaptured,
                                    rlim_t max_descriptors = 0);

    ToolProcess(ToolProcess&& other) noexcept;
    ToolProcess& operator=(ToolProcess&&) = delete;
    ~ToolProcess();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Stops the tool with SIGSTOP, and returns once every thread of it is
    // stopped (false when the bound passes first); resume() continues it.
    [[nodiscard]] bool stop(std::chrono::milliseconds bound = testing::kDefaultWait);
    [[nodiscard]] bool resume();

    // The next line of standard output; nothing on EOF or when the bound
    // passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds bound = testing::kDefaultWait);
    // Sends `signal` (when not 0), then collects the rest of the output and
    // the exit, within the bound; a tool still running after it is killed.
    ToolResult finish(int signal = 0, std::chrono::milliseconds bound = testing::kDefaultWait);

  private:
    ToolProcess() = default;
    bool readSome(int fd, std::string* into);

    pid_t pid_ = -1;
    os::UniqueFd pidfd_;
    os::UniqueFd out_;
    os::UniqueFd err_;
    std::string out_text_;
    std::string err_text_;
};

// Runs the tool to its end, at most `bound`.
ToolResult runTool(const std::vector<std::string>& args, const EnvChanges& env,
                   std::chrono::milliseconds bound = testing::kDefaultWait,
                   Output output = Output::kCaptured,
                   const std::vector<std::string>& launcher = {});

}  // namespace hwsched::tools_test
