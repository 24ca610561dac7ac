#include "runtime/monitor.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/unix_socket.h"
#include "runtime/json_text.h"
#include "runtime/limits.h"
#include "runtime/monitor_values.h"

namespace hwsched::runtime {
namespace {

// One watcher: its ring of events not yet sent, and its connection. Shared
// by the monitor's list and the watcher's thread.
struct Watcher {
    Watcher(os::UniqueFd watcher_socket, std::vector<uint8_t> first)
        : socket(std::move(watcher_socket)), greeting(std::move(first)), ring(kMonitorRingEvents) {}

    os::UniqueFd socket;
    std::vector<uint8_t> greeting;  // sent by its thread before any event
    std::mutex mutex;               // everything below
    std::condition_variable ready;
    std::vector<MonitorEvent> ring;
    size_t head = 0;  // the oldest event
    size_t count = 0;
    uint64_t dropped = 0;  // lost after the newest event in the ring
    bool done = false;     // monitoring was turned off
};

struct Monitor {
    std::mutex mutex;  // everything below
    // Unknown until first asked: then HWSCHED_MONITOR decides (on unless it
    // is "0"), until a call of AHwschedMonitor_enable() does.
    enum class State { kUnknown, kOn, kOff } state = State::kUnknown;
    std::vector<std::shared_ptr<Watcher>> watchers;
    uint64_t published = 0;
    uint64_t dropped = 0;
};

Monitor& monitor() {
    static Monitor* instance = new Monitor();  // never destroyed: watcher threads use it
    return *instance;
}

// With the monitor's mutex held.
bool enabledLocked(Monitor& m) {
    if (m.state == Monitor::State::kUnknown) {
        const char* setting = std::getenv("HWSCHED_MONITOR");
        m.state = setting != nullptr && std::strcmp(setting, "0") == 0 ? Monitor::State::kOff
                                                                       : Monitor::State::kOn;
    }
    return m.state == Monitor::State::kOn;
}

const char* endName(ValuesEnd end) {
    return end == ValuesEnd::kCut ? "cut" : end == ValuesEnd::kMalformed ? "malformed" : "whole";
}

// "arguments" and "results" (with "arguments_end" and "results_end" when
// not whole) decoded by the method's description, and the status header's
// "message"; the kept bytes in hex ("request_data", "reply_data") when the
// class describes no such method.
void appendValuesOf(std::string* out, const MonitorEvent& event) {
    const core::DescribedMethod* method = event.method;
    if (method == nullptr) {
        out->append(",\"request_data\":");
        appendJsonHex(out, event.request_data, event.request_kept);
        out->append(",\"reply_data\":");
        appendJsonHex(out, event.reply_data, event.reply_kept);
        return;
    }
    auto values = [&](const char* name, const std::vector<core::DescribedValue>& types,
                      const uint8_t* data, size_t kept, uint32_t size) {
        out->append(",\"");
        out->append(name);
        out->append("\":");
        const ValuesEnd end = appendValues(out, types, data, kept, kept == size);
        if (end != ValuesEnd::kWhole) {
            out->append(",\"");
            out->append(name);
            out->append("_end\":\"");
            out->append(endName(end));
            out->push_back('"');
        }
    };
    values("arguments", method->arguments, event.request_data, event.request_kept,
           event.request_size);
    if (method->oneway() || event.status != STATUS_OK) return;
    size_t skip = 0;
    if (event.status_header) {
        StatusHeaderParts header;
        if (!readStatusHeader(event.reply_data, event.reply_kept,
                              event.reply_kept < event.reply_size, &header)) {
            return;
        }
        if (header.exception != 0) {
            out->append(",\"message\":");
            appendJsonString(out, header.message);
            return;
        }
        skip = header.size;
    }
    values("results", method->results, event.reply_data + skip, event.reply_kept - skip,
           static_cast<uint32_t>(event.reply_size - skip));
}

void appendEvent(std::string* out, const MonitorEvent& event) {
    out->append("{\"time_ns\":");
    appendJsonNumber(out, event.time_ns);
    out->append(event.direction == Direction::kIn ? ",\"direction\":\"in\""
                                                  : ",\"direction\":\"out\"");
    out->append(",\"caller_uid\":");
    appendJsonNumber(out, static_cast<uint64_t>(event.caller_uid));
    out->append(",\"caller_pid\":");
    appendJsonNumber(out, static_cast<int64_t>(event.caller_pid));
    out->append(",\"peer_pid\":");
    appendJsonNumber(out, static_cast<int64_t>(event.peer_pid));
    out->append(",\"peer_uid\":");
    appendJsonNumber(out, static_cast<uint64_t>(event.peer_uid));
    out->append(",\"tid\":");
    appendJsonNumber(out, static_cast<int64_t>(event.tid));
    out->append(",\"descriptor\":");
    appendJsonString(out, std::string_view(event.descriptor, event.descriptor_size));
    out->append(",\"code\":");
    appendJsonNumber(out, static_cast<uint64_t>(event.code));
    out->append(",\"flags\":");
    appendJsonNumber(out, static_cast<uint64_t>(event.flags));
    out->append(",\"request_size\":");
    appendJsonNumber(out, static_cast<uint64_t>(event.request_size));
    out->append(",\"reply_size\":");
    appendJsonNumber(out, static_cast<uint64_t>(event.reply_size));
    out->append(",\"duration_ns\":");
    appendJsonNumber(out, event.duration_ns);
    out->append(",\"status\":");
    appendJsonNumber(out, static_cast<int64_t>(event.status));
    if (event.method != nullptr) {
        out->append(",\"method\":");
        appendJsonString(out, event.method->name);
    }
    if (event.status_header) {
        out->append(",\"exception\":");
        appendJsonNumber(out, static_cast<int64_t>(event.exception));
        if (event.error_code != 0) {
            out->append(",\"error_code\":");
            appendJsonNumber(out, static_cast<int64_t>(event.error_code));
        }
    }
    appendValuesOf(out, event);
    out->append("}\n");
}

void appendDropped(std::string* out, uint64_t dropped) {
    if (dropped == 0) return;
    out->append("{\"dropped\":");
    appendJsonNumber(out, dropped);
    out->append("}\n");
}

// Sends all of [data, data + size) waiting at most kMonitorWatcherStall for
// room each time; false when the watcher is gone or stalled.
bool sendAll(int socket, const void* data, size_t size) {
    iovec iov{const_cast<void*>(data), size};
    return os::sendMessage(socket, &iov, 1, nullptr, 0, kMonitorWatcherStall) == STATUS_OK;
}

// Whether the watcher closed its end (it sends nothing; any byte or the end
// of its stream means it is leaving).
bool watcherLeft(int socket) {
    pollfd fd{socket, POLLIN | POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) != 0;
}

void detach(const std::shared_ptr<Watcher>& watcher) {
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto found = std::find(m.watchers.begin(), m.watchers.end(), watcher);
    if (found == m.watchers.end()) return;
    m.watchers.erase(found);
    monitor_detail::watchers.store(static_cast<uint32_t>(m.watchers.size()),
                                   std::memory_order_relaxed);
}

// The watcher's thread: formats and sends what its ring holds, until the
// watcher leaves or monitoring is turned off.
void serveWatcher(const std::shared_ptr<Watcher>& watcher) {
    std::vector<MonitorEvent> batch;
    batch.reserve(64);
    std::string text;
    bool open = sendAll(watcher->socket.get(), watcher->greeting.data(), watcher->greeting.size());
    while (open) {
        uint64_t dropped = 0;
        {
            std::unique_lock<std::mutex> lock(watcher->mutex);
            watcher->ready.wait_for(lock, kMonitorIdleCheck,
                                    [&] { return watcher->count > 0 || watcher->done; });
            if (watcher->done) break;
            while (watcher->count > 0 && batch.size() < batch.capacity()) {
                batch.push_back(watcher->ring[watcher->head]);
                watcher->head = (watcher->head + 1) % watcher->ring.size();
                --watcher->count;
            }
            // Losses after the newest event are told once the ring is empty;
            // later ones are told with the event they came before.
            if (watcher->count == 0) {
                dropped = watcher->dropped;
                watcher->dropped = 0;
            }
        }
        if (batch.empty() && dropped == 0) {
            if (watcherLeft(watcher->socket.get())) break;
            continue;
        }
        text.clear();
        for (const MonitorEvent& event : batch) {
            appendDropped(&text, event.dropped_before);
            appendEvent(&text, event);
        }
        appendDropped(&text, dropped);
        batch.clear();
        open = sendAll(watcher->socket.get(), text.data(), text.size());
    }
    detach(watcher);
}

}  // namespace

void setMonitorEnabled(bool enabled) {
    Monitor& m = monitor();
    std::vector<std::shared_ptr<Watcher>> ended;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.state = enabled ? Monitor::State::kOn : Monitor::State::kOff;
        if (!enabled) {
            ended.swap(m.watchers);
            monitor_detail::watchers.store(0, std::memory_order_relaxed);
        }
    }
    for (const auto& watcher : ended) {
        std::lock_guard<std::mutex> lock(watcher->mutex);
        watcher->done = true;
        watcher->ready.notify_one();
    }
}

bool monitorEnabled() {
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    return enabledLocked(m);
}

void publishTransaction(const MonitorEvent& event) {
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto& watcher : m.watchers) {
        std::lock_guard<std::mutex> ring(watcher->mutex);
        if (watcher->count == watcher->ring.size()) {
            ++watcher->dropped;
            ++m.dropped;
            continue;
        }
        MonitorEvent& slot = watcher->ring[(watcher->head + watcher->count) % watcher->ring.size()];
        slot = event;
        slot.dropped_before = watcher->dropped;
        watcher->dropped = 0;
        ++watcher->count;
        ++m.published;
        watcher->ready.notify_one();
    }
}

binder_status_t attachWatcher(os::UniqueFd* socket, std::vector<uint8_t> greeting) {
    Monitor& m = monitor();
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!enabledLocked(m)) return STATUS_INVALID_OPERATION;
        if (m.watchers.size() >= kMaxMonitorWatchers) return STATUS_WOULD_BLOCK;
        watcher = std::make_shared<Watcher>(std::move(*socket), std::move(greeting));
        m.watchers.push_back(watcher);
        monitor_detail::watchers.store(static_cast<uint32_t>(m.watchers.size()),
                                       std::memory_order_relaxed);
    }
    // Detached: it ends on its own when the watcher leaves, and the process
    // may end while it waits.
    std::thread([watcher] { serveWatcher(watcher); }).detach();
    return STATUS_OK;
}

MonitorFigures monitorFigures() {
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    MonitorFigures figures;
    figures.enabled = enabledLocked(m);
    figures.watchers = static_cast<uint32_t>(m.watchers.size());
    figures.published = m.published;
    figures.dropped = m.dropped;
    return figures;
}

}  // namespace hwsched::runtime
