/*
 * Reports changes in the live instances by comparing successive lists of the registry, with
 * inotify used only as a wake-up. Each round lists, calls the handler for the differences, then
 * sleeps until an event, the recheck interval or the deadline. The handler runs on the calling
 * thread, and a failed listing or wait ends the watch with its status.
 */
#include "registry/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "os/syscall.h"
#include "os/unique_fd.h"
#include "os/wait.h"

namespace hwsched::registry {

binder_status_t watchRegistry(const Registry& registry, const ServiceEventHandler& handler,
                              std::chrono::milliseconds timeout) {
    const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0) return -errno;
    os::UniqueFd events(notify);
    const std::string watched = "/proc/self/fd/" + std::to_string(registry.directoryFd());
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                               IN_ATTRIB;
    // The watch is in place before the first list, so a change made while listing leaves an event
    // queued and the next wait returns at once.
    if (::inotify_add_watch(events.get(), watched.c_str(), kMask) < 0) return -errno;

    using Clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    std::map<std::string, ServiceEntry> known;
    for (;;) {
        os::Result<std::vector<ServiceEntry>> listed = registry.list();
        if (!listed.ok()) return listed.status();
        std::map<std::string, ServiceEntry> now;
        // The key is copied from entry.instance before the entry itself is moved, as a pair
        // constructs its first member first.
        for (ServiceEntry& entry : *listed) now.emplace(entry.instance, std::move(entry));
        for (const auto& [name, entry] : known) {
            const auto still = now.find(name);
            // A pid that went from 10 to 12 between two lists matches here and in the loop below:
            // gone with the old entry, then appeared with the new one.
            if (still == now.end() || still->second.pid != entry.pid) {
                if (handler(ServiceEvent::kGone, entry)) return STATUS_OK;
            }
        }
        for (const auto& [name, entry] : now) {
            const auto before = known.find(name);
            if (before == known.end() || before->second.pid != entry.pid) {
                if (handler(ServiceEvent::kAppeared, entry)) return STATUS_OK;
            }
        }
        known = std::move(now);

        std::chrono::milliseconds wait = kWatchRecheck;
        if (!forever) {
            // Rounded up, so that 0.4 ms left gives a wait of 1 ms, not an early return.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return STATUS_OK;
            wait = std::min(wait, left);
        }
        const binder_status_t waited = os::waitReadable(events.get(), wait);
        if (waited != STATUS_OK && waited != STATUS_TIMED_OUT) return waited;
        alignas(inotify_event) char buffer[4096];
        // Empties the queue without parsing it, since the next list finds what changed; leftover
        // events would end the next wait immediately.
        while (os::sysCall([&] { return ::read(events.get(), buffer, sizeof(buffer)); }) > 0) {
        }
    }
}

}  // namespace hwsched::registry
