/*
 * Measures a transaction and reports it once it has ended. A caller takes transactionStart()
 * first, runs the transaction, then passes the result to observeServed() or observeCalled() with
 * the sizes and status. Both turn the start into a duration and update the counters, and go on to
 * build and publish a monitor event only while the monitor is watched. The sampling counts are
 * kept per thread, so they need no lock.
 */
#include "runtime/observer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/binder.h"
#include "core/binder_class.h"
#include "runtime/monitor.h"
#include "runtime/proxy.h"
#include "runtime/stats.h"

namespace hwsched::runtime {
namespace {

// Saturates instead of wrapping: a size of 4294967296 becomes 4294967295, where a plain cast would
// give 0.
uint32_t clampSize(size_t size) {
    return static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
}

void publish(Direction direction, uid_t caller_uid, pid_t caller_pid, pid_t peer_pid,
             std::string_view descriptor, uint32_t code, uint32_t flags, size_t request_size,
             size_t reply_size, uint64_t duration_ns, binder_status_t status) {
    MonitorEvent event;
    // Read after the transaction has ended, so this is roughly its end on the wall clock. The
    // duration comes from the steady clock, so setting the system time does not distort it.
    event.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    event.direction = direction;
    event.caller_uid = caller_uid;
    event.caller_pid = caller_pid;
    event.peer_pid = peer_pid;
    event.code = code;
    event.flags = flags;
    event.request_size = clampSize(request_size);
    event.reply_size = clampSize(reply_size);
    event.duration_ns = duration_ns;
    event.status = status;
    // A longer descriptor is cut to the field's size and no terminator is added here, so
    // descriptor_size tells where the name ends.
    event.descriptor_size =
            static_cast<uint32_t>(std::min(descriptor.size(), sizeof(event.descriptor)));
    std::memcpy(event.descriptor, descriptor.data(), event.descriptor_size);
    publishTransaction(event);
}

// Empty stays empty rather than becoming 0, so the counters can tell an untimed transaction from a
// very short one.
std::optional<uint64_t> since(std::optional<ObserverClock::time_point> started) {
    if (!started) return std::nullopt;
    return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ObserverClock::now() - *started)
                    .count());
}

}  // namespace

std::optional<ObserverClock::time_point> transactionStart(Direction direction) {
    // This thread's transactions so far, served and called apart; the first
    // of each is timed, so that a thread that makes only a few shows in the
    // histogram too.
    thread_local uint32_t seen[2] = {0, 0};
    uint32_t& count = seen[direction == Direction::kIn ? 0 : 1];
    // The count is tested before it is raised: with a kLatencySampleEvery of 4, calls 1, 5 and 9
    // are timed. It comes first in the condition so that it advances while the monitor is watched
    // too.
    if (count++ % kLatencySampleEvery == 0 || monitorWatched()) return ObserverClock::now();
    return std::nullopt;
}

void observeServed(const PeerCredentials& caller, const AIBinder& target, uint32_t code,
                   uint32_t flags, size_t request_size, size_t reply_size,
                   std::optional<ObserverClock::time_point> started, binder_status_t status) {
    const std::optional<uint64_t> duration_ns = since(started);
    countTransaction(Direction::kIn, code, (flags & FLAG_ONEWAY) != 0, status, duration_ns);
    if (!monitorWatched()) return;
    const AIBinder_Class* clazz = target.getClass();
    // The caller is also the peer here, so its pid fills both fields. A watch that began after the
    // transaction started may find no start time, and the event then carries a duration of 0.
    publish(Direction::kIn, caller.uid, caller.pid, caller.pid,
            clazz != nullptr ? std::string_view(clazz->descriptor) : std::string_view(), code,
            flags, request_size, reply_size, duration_ns.value_or(0), status);
}

void observeCalled(const Proxy& proxy, uint32_t code, uint32_t flags, size_t request_size,
                   size_t reply_size, std::optional<ObserverClock::time_point> started,
                   binder_status_t status) {
    const std::optional<uint64_t> duration_ns = since(started);
    countTransaction(Direction::kOut, code, (flags & FLAG_ONEWAY) != 0, status, duration_ns);
    if (!monitorWatched()) return;
    publish(Direction::kOut, ::geteuid(), ::getpid(), proxy.peer()->credentials().pid,
            proxy.descriptor(), code, flags, request_size, reply_size, duration_ns.value_or(0),
            status);
}

}  // namespace hwsched::runtime
