/*
 * Runs the tool as a child process with a chosen environment, standard output and descriptor
 * limit, and collects what it writes and how it ends. `start` puts together the words and hands
 * them to `startProgram`, which spawns the child and keeps the read ends of its pipes and a pidfd.
 * `readLine` and `finish` share the text buffers, so a line taken by the first is missing from the
 * result of the second. A `pid_` above zero means a child not yet reaped: `finish` reaps it and
 * clears the field, and the destructor kills one that is left.
 */
#include "tool_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/child_process.h"
#include "support/environment.h"

namespace hwsched::tools_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Stops at 0, because `poll` takes a negative timeout as no limit at all. Part of a millisecond is
// dropped: 0.9 ms left gives 0.
int millisLeft(steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Whether every directory above `path` lets other users through, so that
// a test account can run the program that is there.
[[maybe_unused]] bool othersCanReach(const std::string& path) {
    // Takes an absolute path. For `/a/b/tool` it tests `/a/b`, then `/a`, and stops at the empty
    // string, so the root directory itself is not tested.
    for (std::string dir = path.substr(0, path.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// The tool as a test account can run it. In place when the build tree is
// open to others; otherwise (a checkout under a directory of mode 0700)
// the tool and the libraries it loads are copied once into a directory of
// mode 0755 under /tmp, found there through LD_LIBRARY_PATH, and removed
// when this process ends.
class ReachableTool {
  public:
    // Built on the first run that has a launcher, and then shared. As a static it is destroyed
    // when the process exits normally, which is when the copy is removed.
    static const ReachableTool& get() {
        static const ReachableTool tool;
        return tool;
    }
    ~ReachableTool() {
        if (!copy_dir_.empty()) std::filesystem::remove_all(copy_dir_);
    }
    const std::string& path() const { return path_; }
    // Empty when the tool runs in place.
    const std::string& libraryDir() const { return copy_dir_; }

  private:
    // `path_` starts as the build tree's path and changes only after every file is copied, so an
    // early return leaves the tool to be run in place.
    ReachableTool() : path_(HWSCHED_TOOL_PATH) {
#ifdef HWSCHED_TOOL_LIBRARIES  // a test binary that runs the tool as others names them
        if (othersCanReach(path_)) return;
        char pattern[] = "/tmp/hwsched-tool-XXXXXX";
        if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) return;
        // Recorded before the copying starts, so that the destructor also removes a copy that was
        // left half done.
        copy_dir_ = pattern;
        std::error_code error;
        for (const char* file : {HWSCHED_TOOL_PATH, HWSCHED_TOOL_LIBRARIES}) {
            const std::filesystem::path from(file);
            std::filesystem::copy_file(from, copy_dir_ + "/" + from.filename().string(), error);
            if (error) {
                std::cerr << "tool test: cannot copy " << file << " to " << copy_dir_ << ": " << error.message()
                          << "\n";
                return;
            }
        }
        path_ = copy_dir_ + "/" + std::filesystem::path(HWSCHED_TOOL_PATH).filename().string();
#endif
    }

    std::string path_;
    std::string copy_dir_;
};

}  // namespace

// Gives -1 for a tool that was killed, ran past its bound or never started. No real exit code is
// negative, so such an end cannot pass for an expected failure.
int ToolResult::exitCode() const {
    return finished && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string ToolResult::describe() const {
    std::string how = !finished                ? "killed after the bound passed"
                      : WIFEXITED(wait_status) ? "exit " + std::to_string(WEXITSTATUS(wait_status))
                                               : "signal " + std::to_string(WTERMSIG(wait_status));
    return how + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
}

// For a `setpriv` launcher the words become `setpriv ... -- <tool> call --system version`: the
// launcher, the tool, then the tool's arguments.
ToolProcess ToolProcess::start(const std::vector<std::string>& args, const EnvChanges& env,
                               Output output, rlim_t max_descriptors,
                               const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = launcher;
    EnvChanges changes = env;
    if (launcher.empty()) {
        argv.push_back(HWSCHED_TOOL_PATH);
    } else {
        // A launcher may run it as another user.
        const ReachableTool& tool = ReachableTool::get();
        argv.push_back(tool.path());
        if (!tool.libraryDir().empty()) changes["LD_LIBRARY_PATH"] = tool.libraryDir();
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return startProgram(argv, changes, output, max_descriptors);
}

ToolProcess ToolProcess::startProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                                      Output output, rlim_t max_descriptors) {
    ToolProcess tool;
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end
    // would hold the pipe open, and its reader would never see the end. The `dup2` actions below
    // give the child copies without the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        std::perror("tool test: pipe2");
        return tool;
    }
    tool.out_.reset(out[0]);
    // This process's write ends close when the function returns, which leaves the child's copies
    // as the ones that keep the pipes open.
    os::UniqueFd out_write(out[1]);
    tool.err_.reset(err[0]);
    os::UniqueFd err_write(err[1]);

    std::vector<std::string> envp = testing::environmentWith(env);
    std::vector<std::string> words = argv;
    // The pointers lead into `words` and `envp`, so both must stay alive and unchanged until the
    // spawn has returned.
    std::vector<char*> argv_ptrs = testing::execPointers(words);
    std::vector<char*> envp_ptrs = testing::execPointers(envp);

    // Closed before the tool starts, so that no write of its can find a
    // reader still there.
    if (output != Output::kCaptured) tool.out_.reset();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (output) {
        case Output::kCaptured:
        case Output::kReaderGone:
            // For `kReaderGone` the read end is closed already, so the tool's first write meets a
            // broken pipe.
            posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
            break;
        case Output::kFull:
            // Every write to `/dev/full` fails with ENOSPC, as on a full disk.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
            break;
        case Output::kClosed:
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
            break;
    }
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    pid_t pid = -1;
    // The child inherits the limit; this process has it only for the spawn.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (max_descriptors != 0) {
        // Only the soft limit is lowered. With the hard one kept, the old value can be set again
        // without privileges.
        const rlimit lowered = {max_descriptors, own.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // A program named without a path (a launcher) is looked for on PATH.
    const bool on_path = argv[0].find('/') == std::string::npos;
    const int result =
            on_path ? posix_spawnp(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(),
                                   envp_ptrs.data())
                    : posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(),
                                  envp_ptrs.data());
    // Put back before the result is looked at, so a failed spawn does not leave this process with
    // the low limit.
    if (max_descriptors != 0) ::setrlimit(RLIMIT_NOFILE, &own);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number itself and need not set `errno`.
    if (result != 0) {
        std::cerr << "tool test: cannot start " << argv[0] << ": " << std::strerror(result) << "\n";
        return tool;
    }
    tool.pid_ = pid;
    // A pidfd becomes readable when the process exits, so `finish` can wait for that with a time
    // limit, which `waitpid` does not offer.
    tool.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return tool;
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)) {
    // Without this the destructor of the moved-from object would kill the child that now belongs
    // to the new one.
    other.pid_ = -1;
}

ToolProcess::~ToolProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// SIGSTOP takes effect some time after `kill` returns, so this waits until each thread has
// stopped. On false the signal may have been sent all the same; `resume` undoes it.
bool ToolProcess::stop(milliseconds bound) {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    const auto deadline = steady_clock::now() + bound;
    while (!testing::allThreadsStopped(pid_)) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

bool ToolProcess::resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

// End of file and a read error both give false, and the callers close the descriptor on either.
bool ToolProcess::readSome(int fd, std::string* into) {
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    into->append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> ToolProcess::readLine(milliseconds bound) {
    const auto deadline = steady_clock::now() + bound;
    while (true) {
        // The buffer is searched before the pipe is read, so a line that arrived earlier is
        // returned even after the bound or the end of output. From `a\nb` the first call returns
        // `a`; an unfinished `b` stays for `finish`.
        const size_t end = out_text_.find('\n');
        if (end != std::string::npos) {
            std::string line = out_text_.substr(0, end);
            out_text_.erase(0, end + 1);
            return line;
        }
        if (!out_.valid() ||
            !testing::waitReadable(out_.get(), milliseconds(millisLeft(deadline)))) {
            return std::nullopt;
        }
        if (!readSome(out_.get(), &out_text_)) out_.reset();
    }
}

ToolResult ToolProcess::finish(int signal, milliseconds bound) {
    ToolResult result;
    if (pid_ <= 0) return result;
    if (signal != 0) ::kill(pid_, signal);
    const auto deadline = steady_clock::now() + bound;
    // Both pipes to their end first: a tool blocked on a full pipe would
    // never exit.
    while ((out_.valid() || err_.valid()) && millisLeft(deadline) > 0) {
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (::poll(fds, 2, millisLeft(deadline)) <= 0) continue;
        // Any event leads to a read, not only POLLIN: when the writers are gone `poll` may report
        // just a hang-up, and the read that returns 0 is what ends the loop.
        if (fds[0].revents != 0 && !readSome(out_.get(), &out_text_)) out_.reset();
        if (fds[1].revents != 0 && !readSome(err_.get(), &err_text_)) err_.reset();
    }
    // Closed pipes do not mean that the process has ended. Without this wait, the `WNOHANG` below
    // could find it still exiting and count it as unfinished.
    if (pidfd_.valid()) {
        pollfd exited = {pidfd_.get(), POLLIN, 0};
        ::poll(&exited, 1, millisLeft(deadline));
    }
    const pid_t done = ::waitpid(pid_, &result.wait_status, WNOHANG);
    result.finished = done == pid_;
    if (!result.finished) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The number may now be given to another process, so the destructor must not signal it.
    pid_ = -1;
    result.out = std::move(out_text_);
    result.err = std::move(err_text_);
    return result;
}

ToolResult runTool(const std::vector<std::string>& args, const EnvChanges& env, milliseconds bound,
                   Output output, const std::vector<std::string>& launcher) {
    return ToolProcess::start(args, env, output, 0, launcher).finish(0, bound);
}

}  // namespace hwsched::tools_test
