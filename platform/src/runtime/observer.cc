#include "runtime/observer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/binder.h"
#include "core/binder_class.h"
#include "parcel/parcel.h"
#include "runtime/counted_interfaces.h"
#include "runtime/monitor.h"
#include "runtime/monitor_values.h"
#include "runtime/proxy.h"
#include "runtime/stats.h"

namespace hwsched::runtime {
namespace {

// Saturates instead of wrapping: a size of 4294967296 becomes 4294967295, where a plain cast would
// give 0.
uint32_t clampSize(size_t size) {
    return static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
}

// The method that the class's description gives for code, or null.
const core::DescribedMethod* describedMethod(const AIBinder_Class* clazz, uint32_t code) {
    if (clazz == nullptr) return nullptr;
    const AHwschedDescription* description = clazz->description.load(std::memory_order_acquire);
    return description != nullptr ? description->find(code) : nullptr;
}

void keep(const AParcel& parcel, uint8_t* into, uint32_t* kept) {
    *kept = static_cast<uint32_t>(std::min(parcel.dataSize(), kMonitorValueBytes));
    if (*kept != 0) std::memcpy(into, parcel.data(), *kept);
}

// `header`: whether the reply starts with a status header, when the call
// succeeded.
void publish(Direction direction, uid_t caller_uid, pid_t caller_pid, pid_t peer_pid,
             uid_t peer_uid, std::string_view descriptor, const core::DescribedMethod* method,
             uint32_t code, uint32_t flags, const AParcel& request, const AParcel* reply,
             bool header, uint64_t duration_ns, binder_status_t status) {
    MonitorEvent event;
    event.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    event.direction = direction;
    event.caller_uid = caller_uid;
    event.caller_pid = caller_pid;
    event.peer_pid = peer_pid;
    event.peer_uid = peer_uid;
    // Asked once per thread: a system call, and only while somebody watches.
    thread_local const pid_t tid = static_cast<pid_t>(::gettid());
    event.tid = tid;
    event.code = code;
    event.flags = flags;
    event.request_size = clampSize(request.dataSize());
    event.reply_size = clampSize(reply != nullptr ? reply->dataSize() : 0);
    event.duration_ns = duration_ns;
    event.status = status;
    event.descriptor_size =
            static_cast<uint32_t>(std::min(descriptor.size(), sizeof(event.descriptor)));
    std::memcpy(event.descriptor, descriptor.data(), event.descriptor_size);
    event.method = method;
    StatusHeaderParts parts;
    if (header && status == STATUS_OK && reply != nullptr &&
        readStatusHeader(reply->data(), reply->dataSize(), false, &parts)) {
        event.status_header = true;
        event.exception = parts.exception;
        event.error_code = parts.error_code;
    }
    keep(request, event.request_data, &event.request_kept);
    if (reply != nullptr) keep(*reply, event.reply_data, &event.reply_kept);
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
                   uint32_t flags, const AParcel& request, const AParcel& reply,
                   std::optional<ObserverClock::time_point> started, binder_status_t status) {
    const std::optional<uint64_t> duration_ns = since(started);
    const AIBinder_Class* clazz = target.getClass();
    countTransaction(Direction::kIn, code, (flags & FLAG_ONEWAY) != 0, status, duration_ns,
                     countedInterface(clazz, std::string_view()));
    if (!monitorWatched()) return;
    const core::DescribedMethod* method = describedMethod(clazz, code);
    // The service's code wrote the header itself, described or not.
    const bool header = reply.startsWithStatusHeader() ||
                        (method != nullptr && method->statusHeader() && !method->oneway());
    publish(Direction::kIn, caller.uid, caller.pid, caller.pid, caller.uid,
            clazz != nullptr ? std::string_view(clazz->descriptor) : std::string_view(), method,
            code, flags, request, &reply, header, duration_ns.value_or(0), status);
}

void observeCalled(const Proxy& proxy, uint32_t code, uint32_t flags, const AParcel& request,
                   const AParcel* reply, std::optional<ObserverClock::time_point> started,
                   binder_status_t status) {
    const std::optional<uint64_t> duration_ns = since(started);
    // A proxy has a class once the interface's code associated one.
    const AIBinder_Class* clazz = proxy.getClass();
    countTransaction(Direction::kOut, code, (flags & FLAG_ONEWAY) != 0, status, duration_ns,
                     countedInterface(clazz, proxy.descriptor()));
    if (!monitorWatched()) return;
    const core::DescribedMethod* method = describedMethod(clazz, code);
    const bool header = method != nullptr && method->statusHeader() && !method->oneway();
    const PeerCredentials& callee = proxy.peer()->credentials();
    publish(Direction::kOut, ::geteuid(), ::getpid(), callee.pid, callee.uid, proxy.descriptor(),
            method, code, flags, request, reply, header, duration_ns.value_or(0), status);
}

}  // namespace hwsched::runtime
