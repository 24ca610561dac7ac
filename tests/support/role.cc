/*
 * Lets one test binary act as either a role process or a GoogleTest run, and carries a role's
 * line-based talk with its parent. Registrars fill a table of role functions before main starts;
 * runRoleOrTests then checks the first argument and passes a flagged start to runRole. Reports
 * leave as newline-ended lines on one descriptor, while commands arrive on another through a
 * buffer that outlives each call. Both the report descriptor and that buffer are process-wide and
 * unlocked, so a role must use them from one thread at a time.
 */
#include "support/role.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/child_protocol.h"

namespace hwsched::testing {
namespace {

std::map<std::string, RoleFunction>& roles() {
    // Built on first use, because registrars in other source files may run before this file's
    // globals are initialized.
    static std::map<std::string, RoleFunction> table;
    return table;
}

// Bytes read from the command pipe but not yet returned as a line.
std::string& pendingCommands() {
    static std::string pending;
    return pending;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int runRole(const std::string& name, int argc, char** argv) {
    // Die with the parent, and leave at once if it is already gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This check must follow the prctl: a parent that dies later triggers the signal, and one that
    // died earlier shows as a different getppid.
    if (const char* parent = std::getenv(kParentPidVariable)) {
        if (std::to_string(::getppid()) != parent) return 120;
    }
    const auto role = roles().find(name);
    if (role == roles().end()) {
        std::fprintf(stderr, "hwsched test support: no role named '%s'\n", name.c_str());
        return 121;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    return role->second(args);
}

}  // namespace

RoleRegistrar::RoleRegistrar(const char* name, RoleFunction function) {
    if (!roles().emplace(name, function).second) {
        std::fprintf(stderr, "hwsched test support: role '%s' registered twice\n", name);
        std::abort();
    }
}

int runRoleOrTests(int argc, char** argv) {
    // A peer that has gone is an EPIPE to handle, never a signal that ends
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    const size_t flagLength = std::strlen(kRoleFlag);
    if (argc >= 2 && std::strncmp(argv[1], kRoleFlag, flagLength) == 0) {
        return runRole(argv[1] + flagLength, argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

void reportReady() { report(kReadyLine); }

namespace {
// Where report() writes: kReportFd, until a role moves it.
int g_report_fd = kReportFd;
}  // namespace

bool report(const std::string& line) { return writeAll(g_report_fd, line + "\n"); }

bool moveReportsOffFirstDescriptor() {
    // The copy takes the lowest free descriptor from 5 up, clear of both fixed numbers.
    const int moved = ::fcntl(kReportFd, F_DUPFD_CLOEXEC, kCommandFd + 1);
    if (moved < 0) return false;
    g_report_fd = moved;
    return true;
}

std::optional<std::string> readCommand(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string& pending = pendingCommands();
    for (;;) {
        if (const size_t end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A deadline already passed becomes a zero wait, so input that is already there is
            // still read. On timeout a partial line stays in pending for the next call.
            if (!waitReadable(kCommandFd, std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::read(kCommandFd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace hwsched::testing
