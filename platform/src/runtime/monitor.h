/*
 * Transactions as they happen, for watchers (`hwsched monitor`): each watcher
 * is a connection that a process of the same user (or root) opened on this
 * process's listener; it receives one JSON line per transaction served or
 * called here.
 *
 * On by default, so that a process that misbehaves can be watched without
 * having been restarted for it; a process turns it off with
 * HWSCHED_MONITOR=0 in its environment at the first transaction, or with
 * AHwschedMonitor_enable(false) (hwsched/binder_diagnostics.h). Only the
 * process's own user and root may watch (runtime/diagnostics.cc).
 *
 * Cost: with nobody watching, the transaction path reads one relaxed atomic
 * (monitorWatched()). With watchers, publish() copies the event into each
 * watcher's fixed ring under that watcher's lock; the watcher's own thread
 * formats and sends it. A ring that is full (a slow watcher) drops the event
 * and counts it; the watcher is told how many it missed where it missed
 * them, before the next event it gets. The service never waits for a
 * watcher.
 *
 * Threading: every function is safe from any thread. Lifetime: one instance
 * per process, never destroyed; a watcher's thread ends with its connection.
 */
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/description.h"
#include "os/unique_fd.h"
#include "runtime/limits.h"
#include "runtime/stats.h"

namespace hwsched::runtime {

// Descriptor bytes an event keeps; longer ones are cut (interface names are
// far shorter).
inline constexpr size_t kMonitorDescriptorBytes = 128;

struct MonitorEvent {
    int64_t time_ns = 0;  // wall clock at the end of the transaction
    Direction direction = Direction::kIn;
    uid_t caller_uid = 0;
    pid_t caller_pid = 0;
    pid_t peer_pid = 0;  // the other process: the caller for kIn, the callee for kOut
    uid_t peer_uid = 0;
    pid_t tid = 0;  // the thread of this process that ran or called it
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t request_size = 0;
    uint32_t reply_size = 0;
    uint64_t duration_ns = 0;
    int32_t status = 0;
    uint32_t descriptor_size = 0;
    char descriptor[kMonitorDescriptorBytes] = {};
    // The method as the class's description gives it, null when it gives
    // none. A description lives as long as its class, which is never freed.
    const core::DescribedMethod* method = nullptr;
    // Whether the reply starts with a status header: then the caller saw
    // `exception` (with `error_code`) where `status` is STATUS_OK.
    bool status_header = false;
    int32_t exception = 0;
    int32_t error_code = 0;
    // The first bytes of the request's and the reply's data, for --args.
    uint32_t request_kept = 0;
    uint32_t reply_kept = 0;
    uint8_t request_data[kMonitorValueBytes];
    uint8_t reply_data[kMonitorValueBytes];
    // Set by the ring: events this watcher lost just before this one.
    uint64_t dropped_before = 0;
};

namespace monitor_detail {
// Watchers attached now; read on every transaction.
inline std::atomic<uint32_t> watchers{0};
}  // namespace monitor_detail

// Whether anybody watches: the only cost of the monitor on the transaction
// path when nobody does.
inline bool monitorWatched() {
    return monitor_detail::watchers.load(std::memory_order_relaxed) != 0;
}

// Turns monitoring on or off for this process. Off ends every watcher.
void setMonitorEnabled(bool enabled);
bool monitorEnabled();

// Hands a copy of the event to every watcher.
void publishTransaction(const MonitorEvent& event);

// Makes *socket (non-blocking, connected to a verified watcher) a watcher,
// taking it, whose thread sends `greeting` before any event.
// STATUS_INVALID_OPERATION when monitoring is off, STATUS_WOULD_BLOCK when
// kMaxMonitorWatchers watch already; *socket is left to the caller then.
[[nodiscard]] binder_status_t attachWatcher(os::UniqueFd* socket, std::vector<uint8_t> greeting);

struct MonitorFigures {
    bool enabled = false;
    uint32_t watchers = 0;
    uint64_t published = 0;  // events handed to watchers (per watcher)
    uint64_t dropped = 0;    // events a full ring dropped (per watcher)
};
MonitorFigures monitorFigures();

}  // namespace hwsched::runtime
