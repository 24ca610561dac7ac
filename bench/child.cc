#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "roles.h"

namespace hwsched::bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// poll's timeout for a deadline: -1 (none) for time_point::max().
int RemainingMs(steady_clock::time_point deadline) {
    if (deadline == steady_clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Reads one line from fd into *line, keeping what follows it in *buffered.
// False at EOF, on error or at the deadline.
bool ReadLineFrom(int fd, std::string* buffered, std::string* line,
                  steady_clock::time_point deadline) {
    for (;;) {
        auto nl = buffered->find('\n');
        if (nl != std::string::npos) {
            *line = buffered->substr(0, nl);
            buffered->erase(0, nl + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffered->append(chunk, static_cast<size_t>(n));
    }
}

std::string stdin_buffer;  // what the role has read from the parent beyond one line

}  // namespace

std::optional<Child> Child::Start(const std::string& role, const std::vector<std::string>& args) {
    RunDirectory();  // the child inherits HWSCHED_REGISTRY_DIR
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return std::nullopt;
    }
    // argv is built before fork: the child may only make async-signal-safe
    // calls until exec.
    std::vector<std::string> words{"/proc/self/exe", "--role", role};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        // A child never outlives the run that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    Child child(pid, to_child[1], from_child[0]);
    auto line = child.ReadLine();
    if (!line || *line != "ready") {
        std::fprintf(stderr, "bench: role %s did not get ready\n", role.c_str());
        child.Kill();
        return std::nullopt;
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_(std::exchange(other.to_, -1)),
      from_(std::exchange(other.from_, -1)),
      buffered_(std::move(other.buffered_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Stop();
        pid_ = std::exchange(other.pid_, -1);
        to_ = std::exchange(other.to_, -1);
        from_ = std::exchange(other.from_, -1);
        buffered_ = std::move(other.buffered_);
    }
    return *this;
}

Child::~Child() { Stop(); }

bool Child::Send(const std::string& line) {
    std::string framed = line + "\n";
    const char* p = framed.data();
    size_t left = framed.size();
    while (left > 0) {
        ssize_t n = write(to_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> Child::ReadLine() {
    std::string line;
    if (!ReadLineFrom(from_, &buffered_, &line, steady_clock::now() + kChildTimeout)) {
        return std::nullopt;
    }
    return line;
}

void Child::Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Reap(milliseconds(kChildTimeout));
}

void Child::Stop() {
    if (pid_ <= 0) return;
    CloseFd(to_);
    Reap(milliseconds(kChildTimeout));
}

void Child::Reap(milliseconds bound) {
    if (pid_ <= 0) return;
    // A pidfd turns "wait for exit, at most this long" into one poll.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {
        }
        close(pidfd);
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    CloseFd(to_);
    CloseFd(from_);
}

void SignalReady() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

std::optional<std::string> ReadParentLine() {
    std::string line;
    // The parent bounds its own waits; a role waits for it as long as it lives.
    if (!ReadLineFrom(STDIN_FILENO, &stdin_buffer, &line, steady_clock::time_point::max())) {
        return std::nullopt;
    }
    return line;
}

void WaitForStop() {
    while (ReadParentLine()) {
    }
}

const std::string& RunDirectory() {
    static const std::string dir = [] {
        if (const char* inherited = std::getenv("HWSCHED_BENCH_RUN_DIR")) {
            return std::string(inherited);
        }
        char name[] = "/tmp/hwsched-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("bench: mkdtemp");
            std::abort();
        }
        std::string made(name);
        // The registry has a directory of its own; the raw baselines' sockets
        // sit beside it.
        std::string registry = made + "/registry";
        if (mkdir(registry.c_str(), 0700) != 0) {
            std::perror("bench: mkdir");
            std::abort();
        }
        setenv("HWSCHED_BENCH_RUN_DIR", made.c_str(), 1);
        setenv("HWSCHED_REGISTRY_DIR", registry.c_str(), 1);
        // Only the process that made the directory removes it.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::getenv("HWSCHED_BENCH_RUN_DIR"), ignored);
        });
        return made;
    }();
    return dir;
}

}  // namespace hwsched::bench
