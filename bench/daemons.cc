#include "daemons.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "cases.h"
#include "run_directories.h"
#include "support/child_process.h"
#include "support/role.h"

namespace hwsched::bench {
namespace {

using std::chrono::milliseconds;

// How long a daemon has to leave after SIGTERM before it is killed.
constexpr milliseconds kStopBound{5000};

struct Daemon {
    std::optional<testing::ChildProcess> role;
    pid_t pid = -1;
};

std::map<std::string, Daemon>& Daemons() {
    static std::map<std::string, Daemon> daemons;
    return daemons;
}

// Reaps child within bound; true when it has exited.
bool ReapWithin(pid_t child, milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pid_t done = ::waitpid(child, nullptr, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Removes every file that matches one of patterns.
void RemoveLeftovers(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        glob_t found{};
        if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) ::unlink(found.gl_pathv[i]);
        }
        ::globfree(&found);
    }
}

}  // namespace

// READY_TEXT STOP_SIGNAL LEFTOVERS PROGRAM ARGS...: runs PROGRAM with its
// standard output on a pipe, reports ready and then "PID" once a line
// contains READY_TEXT, and stops it with STOP_SIGNAL when the suite closes
// this role's commands; then removes the files that LEFTOVERS (glob
// patterns, each ending with a newline) match. The daemon dies with this
// role (PR_SET_PDEATHSIG), so a suite that is killed leaves none running.
HWSCHED_TEST_ROLE(bench_daemon) {
    if (args.size() < 4) return 2;
    const int stop_signal = std::atoi(args[1].c_str());
    std::vector<std::string> leftovers;
    for (size_t start = 0, end; (end = args[2].find('\n', start)) != std::string::npos;
         start = end + 1) {
        leftovers.push_back(args[2].substr(start, end - start));
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    const pid_t parent = ::getpid();
    const pid_t daemon = ::fork();
    if (daemon < 0) return 1;
    if (daemon == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (size_t i = 3; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    bool ready = false;
    char line[1024];
    while (!ready && lines != nullptr && std::fgets(line, sizeof line, lines) != nullptr) {
        ready = std::strstr(line, args[0].c_str()) != nullptr;
    }
    if (!ready) {
        // It left, or closed its output, before it said it was ready.
        ::kill(daemon, SIGKILL);
        ReapWithin(daemon, kStopBound);
        RemoveLeftovers(leftovers);
        return 1;
    }
    // What it prints later goes nowhere, so that it never blocks on a full
    // pipe.
    std::thread([lines] {
        char rest[1024];
        while (std::fgets(rest, sizeof rest, lines) != nullptr) {
        }
    }).detach();
    testing::reportReady();
    testing::report(std::to_string(daemon));
    while (testing::readCommand()) {
    }
    ::kill(daemon, stop_signal);
    if (!ReapWithin(daemon, kStopBound)) {
        ::kill(daemon, SIGKILL);
        ReapWithin(daemon, kStopBound);
    }
    RemoveLeftovers(leftovers);
    std::fflush(stdout);
    std::_Exit(0);
}

pid_t StartDaemon(const std::string& name, const DaemonSpec& spec) {
    auto& daemons = Daemons();
    auto it = daemons.find(name);
    if (it != daemons.end()) return it->second.pid;
    Daemon& daemon = daemons[name];
    std::string leftovers;
    for (const std::string& pattern : spec.leftovers) leftovers += pattern + "\n";
    std::vector<std::string> args{spec.ready_text, std::to_string(spec.stop_signal), leftovers};
    args.insert(args.end(), spec.command.begin(), spec.command.end());
    daemon.role = StartPeer("bench_daemon", args);
    if (!daemon.role) return -1;
    auto line = daemon.role->readLine(kPeerTimeout);
    if (!line) return -1;
    daemon.pid = static_cast<pid_t>(std::atoi(line->c_str()));
    if (daemon.pid <= 0) daemon.pid = -1;
    return daemon.pid;
}

void StopDaemons() {
    for (auto& [name, daemon] : Daemons()) {
        if (!daemon.role) continue;
        daemon.role->closeCommands();
        if (!daemon.role->waitExit(2 * kStopBound + milliseconds(1000))) {
            std::fprintf(stderr, "bench: the %s daemon did not stop in time; killed\n",
                         name.c_str());
        }
    }
    // The roles' destructors kill and reap any that are left.
    Daemons().clear();
}

}  // namespace hwsched::bench
