/*
 * Listing a process's threads from /proc drives both halves of a pinning: Pin saves each thread's
 * CPU mask before narrowing it to one CPU, and the destructor lists the threads again to choose
 * the mask each gets back.
 */
#include "pinning.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace hwsched::bench {

std::vector<pid_t> TasksOf(pid_t pid) {
    std::vector<pid_t> tasks;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            // Skips "." and ".."; the other entries are named by thread id, so stoi can parse
            // them.
            if (entry->d_name[0] != '.') tasks.push_back(std::stoi(entry->d_name));
        }
        ::closedir(d);
    }
    return tasks;
}

bool TwoCpus(int* mine, int* other) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    const int now = ::sched_getcpu();
    *mine = now < 0 ? 0 : now;
    // Searches upward and wraps: on CPU 3 with {1, 3} allowed, CPU 1 is found after passing the
    // top. Stopping short of CPU_SETSIZE steps keeps it from coming back to *mine.
    for (int step = 1; step < CPU_SETSIZE; ++step) {
        const int cpu = (*mine + step) % CPU_SETSIZE;
        if (CPU_ISSET(cpu, &allowed)) {
            *other = cpu;
            return true;
        }
    }
    return false;
}

Pinning::Pinning(int client_cpu, int service_cpu, const std::vector<pid_t>& service) {
    Pin(::getpid(), client_cpu);
    for (pid_t process : service) Pin(process, service_cpu);
}

void Pinning::Pin(pid_t process, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    Process saved{process, {}};
    for (pid_t task : TasksOf(process)) {
        Saved was{task, {}};
        if (::sched_getaffinity(task, sizeof was.cpus, &was.cpus) != 0 ||
            ::sched_setaffinity(task, sizeof one, &one) != 0) {
            // A thread that ended since it was listed needs no place.
            if (errno != ESRCH) ok_ = false;
            continue;
        }
        saved.tasks.push_back(was);
    }
    // Threads that ended are excused one by one, but a process with none pinned counts as a
    // failure.
    if (saved.tasks.empty()) ok_ = false;
    saved_.push_back(std::move(saved));
}

Pinning::~Pinning() {
    // A thread that has ended since is simply gone.
    for (const Process& process : saved_) {
        // Nothing was saved, and front() below needs an entry.
        if (process.tasks.empty()) continue;
        for (pid_t task : TasksOf(process.pid)) {
            const cpu_set_t* cpus = &process.tasks.front().cpus;
            for (const Saved& was : process.tasks) {
                if (was.task == task) cpus = &was.cpus;
            }
            (void)::sched_setaffinity(task, sizeof *cpus, cpus);
        }
    }
}

}  // namespace hwsched::bench
