#include "os/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "os/syscall.h"
#include "os/unique_fd.h"

namespace hwsched::os {
namespace {

constexpr int kPidBits = 22;
constexpr uint64_t kPidMask = (uint64_t{1} << kPidBits) - 1;
constexpr uint64_t kMaxStartTime = (uint64_t{1} << (64 - kPidBits)) - 1;

}  // namespace

Result<uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0) return Failure{-ESRCH};
    // The thread-group leader's own entry carries the process's start time
    // too. It is read there rather than at /proc/PID/stat because a user-mode
    // emulator answers a process's reads of its own /proc/PID/stat itself,
    // with a start time a tick off the kernel's, so the process's key of
    // itself would differ from the one its peers read for it.
    const std::string id = std::to_string(pid);
    const std::string path = "/proc/" + id + "/task/" + id + "/stat";
    const int fd = sysCall([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Failure{fd == -ENOENT ? -ESRCH : fd};
    UniqueFd file(fd);
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses,
    // so the fields are counted from the last ')'. 22 fields fit well
    // within this, whatever the command's name (at most 16 bytes).
    char buffer[512];
    const ssize_t n = sysCall([&] { return ::read(file.get(), buffer, sizeof(buffer)); });
    if (n < 0) return Failure{static_cast<binder_status_t>(n)};
    std::string_view text(buffer, static_cast<size_t>(n));
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return Failure{STATUS_BAD_VALUE};
    text.remove_prefix(close + 1);
    // What follows is " state ppid ...": field 3 onwards, one space before
    // each; the start time is field 22.
    std::string_view field;
    for (int number = 3; number <= 22; ++number) {
        if (text.empty() || text.front() != ' ') return Failure{STATUS_BAD_VALUE};
        text.remove_prefix(1);
        const size_t space = text.find(' ');
        field = text.substr(0, space);
        text.remove_prefix(field.size());
    }
    uint64_t start = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start);
    if (error != std::errc() || field.empty() || end != field.data() + field.size()) {
        return Failure{STATUS_BAD_VALUE};
    }
    return start;
}

uint64_t processKey(pid_t pid, uint64_t start_time) {
    if (pid <= 0 || static_cast<uint64_t>(pid) > kPidMask || start_time > kMaxStartTime) return 0;
    return (start_time << kPidBits) | static_cast<uint64_t>(pid);
}

Result<uint64_t> readProcessKey(pid_t pid) {
    Result<uint64_t> start = processStartTime(pid);
    if (!start.ok()) return Failure{start.status()};
    const uint64_t key = processKey(pid, *start);
    if (key == 0) return Failure{STATUS_BAD_VALUE};
    return key;
}

uint64_t processKeyOf(pid_t pid) {
    Result<uint64_t> key = readProcessKey(pid);
    return key.ok() ? *key : 0;
}

pid_t pidOfKey(uint64_t key) { return static_cast<pid_t>(key & kPidMask); }

}  // namespace hwsched::os
