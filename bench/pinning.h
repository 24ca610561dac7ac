/*
 * Where the threads of a case run: the suite's own process and a service's
 * processes pinned to chosen CPUs for the length of a case, as under
 * taskset, and put back as they were after it.
 */
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <vector>

namespace hwsched::bench {

// The threads of process pid, from /proc.
std::vector<pid_t> TasksOf(pid_t pid);

// Two CPUs that this process may run on: the one it runs on now, and the
// next one it may use; false when it may use only one.
bool TwoCpus(int* mine, int* other);

class Pinning {
  public:
    // Pins every thread of this process to client_cpu, and every thread of
    // each process in service to service_cpu (threads they start later
    // inherit it). ok() tells whether every thread took it.
    Pinning(int client_cpu, int service_cpu, const std::vector<pid_t>& service);
    // Puts every thread that was pinned back on the CPUs it had, and those
    // started since on the CPUs their process's first thread had.
    ~Pinning();

    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;

    bool ok() const { return ok_; }

  private:
    struct Saved {
        pid_t task;
        cpu_set_t cpus;
    };
    struct Process {
        pid_t pid;
        std::vector<Saved> tasks;  // the first is the process's first thread
    };
    void Pin(pid_t process, int cpu);

    std::vector<Process> saved_;
    bool ok_ = true;
};

}  // namespace hwsched::bench
