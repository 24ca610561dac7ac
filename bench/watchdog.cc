/*
 * Ends the process when one benchmark case overruns. CaseWatch records the case's name and start
 * in a single slot guarded by the mutex, and a detached thread looks at that slot once a second.
 * With one slot, cases must not overlap: a second CaseWatch would replace the first.
 */
#include "watchdog.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace hwsched::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
    std::string name;
    Clock::time_point since;
};

std::mutex mutex;
std::optional<Running> running;  // guarded by mutex

}  // namespace

void StartWatchdog() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::lock_guard<std::mutex> lock(mutex);
            if (running && Clock::now() - running->since > kCaseLimit) {
                std::fprintf(stderr,
                             "bench: %s has run for over %lld s; a peer is stuck, ending the run\n",
                             running->name.c_str(), static_cast<long long>(kCaseLimit.count()));
                std::fflush(stderr);
                // _exit runs no static destructors or atexit handlers.
                _exit(3);
            }
        }
    }).detach();
}

CaseWatch::CaseWatch(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    running = Running{name, Clock::now()};
}

CaseWatch::~CaseWatch() {
    std::lock_guard<std::mutex> lock(mutex);
    running.reset();
}

}  // namespace hwsched::bench
