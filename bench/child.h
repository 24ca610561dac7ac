/*
 * Peer processes for the cross-process cases: the benchmark executable
 * itself, started fresh (fork + exec) with a role. Every wait is bounded.
 *
 * Protocol between parent and child: the child's stdin is a pipe from the
 * parent (EOF means "stop"; it is also how a child learns that the parent is
 * gone), and its stdout is a pipe to the parent, on which the child writes
 * one line "ready" once it serves, and whatever result lines its role has.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::bench {

// How long a child may take to say it is ready, to answer, or to exit.
// Generous, since the machine is shared; a child that misses it is a failure
// of the run, never a hang.
inline constexpr std::chrono::seconds kChildTimeout{20};

class Child {
  public:
    // Starts "/proc/self/exe --role ROLE ARGS..." and waits for its "ready"
    // line. Null with a message on stderr when it could not start or did not
    // get ready in time.
    static std::optional<Child> Start(const std::string& role, const std::vector<std::string>& args);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Stop(): closes stdin, waits a bounded time, then kills and reaps.
    ~Child();

    // Writes one line to the child's stdin.
    bool Send(const std::string& line);
    // The next line from the child's stdout, or null at EOF or after
    // kChildTimeout.
    std::optional<std::string> ReadLine();
    // Kills the child at once and reaps it.
    void Kill();
    // Closes its stdin and reaps it, killing it when it does not exit in time.
    void Stop();

    pid_t pid() const { return pid_; }

  private:
    Child(pid_t pid, int to_child, int from_child) : pid_(pid), to_(to_child), from_(from_child) {}
    void Reap(std::chrono::milliseconds bound);

    pid_t pid_ = -1;
    int to_ = -1;    // owned: write end of the child's stdin
    int from_ = -1;  // owned: read end of the child's stdout
    std::string buffered_;
};

// Run in a child role: tells the parent that the role serves now.
void SignalReady();
// Run in a child role: blocks until the parent closes stdin (or dies).
void WaitForStop();
// Run in a child role: reads one line from stdin; null at EOF.
std::optional<std::string> ReadParentLine();

// The directory of this run: made fresh (mode 0700) on first use and named
// by HWSCHED_REGISTRY_DIR for this process and every child; removed at exit.
const std::string& RunDirectory();

}  // namespace hwsched::bench
