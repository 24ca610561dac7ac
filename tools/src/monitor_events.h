/* The monitor's events as the tool handles them: which ones a watch keeps
 * (its filters), each as a line of text, and the trace-event form that
 * trace viewers open as a timeline. An event is one JSON object of the
 * monitor's stream (hwsched/binder_diagnostics.h), from the process watched
 * or from a capture: every field is read as something that may be missing
 * or wrong. */
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::cli {

struct MonitorFilter {
    std::vector<std::string> methods;  // names or codes; any of them
    std::optional<pid_t> peer_pid;
    std::optional<uid_t> peer_uid;
    std::string direction;  // "in", "out" or empty for both
    bool failures = false;
    uint64_t slower_than_ns = 0;  // 0: any
};

/* "250us", "5ms", "1.5s", ...: for --slower-than. Nothing for a text that
 * is no duration. */
std::optional<uint64_t> parseNanoseconds(const std::string& text);

/* Whether the event failed as its caller saw it: a status other than OK, or
 * an exception in its reply's status header. */
bool eventFailed(const nlohmann::json& event);

bool eventMatches(const MonitorFilter& filter, const nlohmann::json& event);

/* The event in one line; with `values`, its decoded arguments and reply on
 * a second, indented line. */
std::string eventText(const nlohmann::json& event, bool values);

/* The trace-event objects for an event of process `pid`: a slice ("X") for
 * a two-way call, an instant ("i") for a one-way one, on the track of the
 * thread that ran it. */
nlohmann::json traceEventOf(const nlohmann::json& event, int64_t pid);

/* The whole trace-event document of process `process` (its pid and name
 * from a capture's first line) and its events' slices. */
nlohmann::json traceDocument(const nlohmann::json& process, const nlohmann::json& slices);

}  // namespace hwsched::cli
