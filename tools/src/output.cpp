#include "output.h"

#include "status_text.h"
#include "subcommands.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

namespace hwsched::cli {
namespace {

std::atomic<bool> g_threads_left{false};

void openMissing(int fd, int flags) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
    const int opened = ::open("/dev/null", flags | O_CLOEXEC);
    // open() takes the lowest free number, which is fd itself while every
    // lower one is open (they are handled first).
    if (opened >= 0 && opened != fd) {
        ::dup3(opened, fd, 0);
        ::close(opened);
    }
}

}  // namespace

void prepareStandardStreams() {
    openMissing(STDIN_FILENO, O_RDONLY);
    openMissing(STDOUT_FILENO, O_RDONLY);
    openMissing(STDERR_FILENO, O_WRONLY);
    ::signal(SIGPIPE, SIG_IGN);
}

int finishOutput(const std::string& command, int code) {
    // The first flush that fails sets errno; the stream then drops what it
    // held, so a second flush would succeed and say nothing.
    errno = 0;
    std::cout.flush();
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::cout.fail();
    if (!failed) return code;
    const int error = errno != 0 ? errno : EIO;
    std::cerr << "hwsched " << command
              << ": cannot write to standard output: " << describeErrno(error) << "\n";
    return code == kExitOk ? kExitFailure : code;
}

void leaveThreadsRunning() { g_threads_left = true; }

bool threadsLeftRunning() { return g_threads_left; }

}  // namespace hwsched::cli
