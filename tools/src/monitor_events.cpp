#include "monitor_events.h"

#include "json_text.h"
#include "status_text.h"

#include <android/binder_ibinder.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace hwsched::cli {
namespace {

using json = nlohmann::json;

std::string wallClock(int64_t time_ns) {
    const time_t seconds = static_cast<time_t>(time_ns / 1000000000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[48];
    const size_t used = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + used, sizeof(text) - used, ".%06" PRId64 "Z",
                  (time_ns % 1000000000) / 1000);
    return text;
}

bool isOneway(const json& event) {
    return (jsonField<uint64_t>(event, "flags") & FLAG_ONEWAY) != 0;
}

// The name a viewer and a line show: the method's, else its code.
std::string methodText(const json& event) {
    const std::string method = jsonField<std::string>(event, "method");
    const std::string code = std::to_string(jsonField<uint64_t>(event, "code"));
    return method.empty() ? "code " + code : method + " (code " + code + ")";
}

// The outcome as the caller saw it.
std::string outcomeText(const json& event) {
    const int32_t exception = jsonField<int32_t>(event, "exception");
    if (jsonField<int32_t>(event, "status") == STATUS_OK && exception != 0) {
        std::string text = exceptionName(exception);
        if (const int32_t code = jsonField<int32_t>(event, "error_code"); code != 0) {
            text += exception == EX_TRANSACTION_FAILED ? " " + transportStatusName(code)
                                                       : " code " + std::to_string(code);
        }
        return text;
    }
    return transportStatusName(jsonField<int32_t>(event, "status"));
}

// Values in parentheses, with a mark where the monitor cut them or could not
// decode them.
std::string valuesText(const json& event, const char* key) {
    std::string text;
    const json& values = jsonMember(event, key);
    if (values.is_array()) {
        for (const json& value : values) {
            if (!text.empty()) text += ", ";
            text += jsonText(value);
        }
    }
    const std::string end = jsonField<std::string>(event, (std::string(key) + "_end").c_str());
    if (end == "cut") text += "...(cut)";
    if (end == "malformed") text += " (the rest does not decode)";
    return text;
}

}  // namespace

std::optional<uint64_t> parseNanoseconds(const std::string& text) {
    struct Unit {
        const char* suffix;
        double ns;
    };
    // Longest suffixes first, so that "ms" is not read as "s".
    static const Unit kUnits[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
    for (const Unit& unit : kUnits) {
        const std::string suffix = unit.suffix;
        if (text.size() <= suffix.size() ||
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number = text.substr(0, text.size() - suffix.size());
        size_t used = 0;
        double value = 0;
        try {
            value = std::stod(number, &used);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (used != number.size() || !(value >= 0) || value * unit.ns > 1e18) return std::nullopt;
        return static_cast<uint64_t>(value * unit.ns);
    }
    return std::nullopt;
}

bool eventFailed(const json& event) {
    return jsonField<int32_t>(event, "status") != STATUS_OK ||
           jsonField<int32_t>(event, "exception") != 0;
}

bool eventMatches(const MonitorFilter& filter, const json& event) {
    if (!filter.methods.empty()) {
        const std::string method = jsonField<std::string>(event, "method");
        const std::string code = std::to_string(jsonField<uint64_t>(event, "code"));
        bool named = false;
        for (const std::string& wanted : filter.methods) {
            named = named || wanted == code || (!method.empty() && wanted == method);
        }
        if (!named) return false;
    }
    if (filter.peer_pid && jsonField<int64_t>(event, "peer_pid") != *filter.peer_pid) return false;
    if (filter.peer_uid && jsonField<int64_t>(event, "peer_uid", -1) != *filter.peer_uid) {
        return false;
    }
    if (!filter.direction.empty() &&
        jsonField<std::string>(event, "direction") != filter.direction) {
        return false;
    }
    if (filter.failures && !eventFailed(event)) return false;
    return jsonField<uint64_t>(event, "duration_ns") > filter.slower_than_ns ||
           filter.slower_than_ns == 0;
}

std::string eventText(const json& event, bool values) {
    const std::string direction = jsonField<std::string>(event, "direction");
    std::string callee;
    if (direction == "out")
        callee = " to pid " + std::to_string(jsonField<int64_t>(event, "peer_pid"));
    char line[512];
    std::snprintf(line, sizeof(line),
                  "%s %-3s uid %" PRIu64 " pid %" PRId64 "%s %s %s flags 0x%" PRIx64
                  " request %" PRIu64 " B reply %" PRIu64 " B %" PRIu64 " us %s",
                  wallClock(jsonField<int64_t>(event, "time_ns")).c_str(), direction.c_str(),
                  jsonField<uint64_t>(event, "caller_uid"), jsonField<int64_t>(event, "caller_pid"),
                  callee.c_str(), jsonField<std::string>(event, "descriptor").c_str(),
                  methodText(event).c_str(), jsonField<uint64_t>(event, "flags"),
                  jsonField<uint64_t>(event, "request_size"),
                  jsonField<uint64_t>(event, "reply_size"),
                  jsonField<uint64_t>(event, "duration_ns") / 1000, outcomeText(event).c_str());
    std::string text = line;
    if (!values) return text;
    if (!event.contains("arguments")) {
        // No description of the method: the bytes the monitor kept.
        text += "\n    request " + jsonField<std::string>(event, "request_data") + " reply " +
                jsonField<std::string>(event, "reply_data");
        return text;
    }
    text += "\n    " + jsonField<std::string>(event, "method") + "(" +
            valuesText(event, "arguments") + ")";
    if (event.contains("message")) {
        text += " -> " + outcomeText(event) + ": " + jsonText(jsonMember(event, "message"));
    } else if (event.contains("results")) {
        text += " -> " + valuesText(event, "results");
    }
    return text;
}

json traceEventOf(const json& event, int64_t pid) {
    const int64_t end_us = jsonField<int64_t>(event, "time_ns") / 1000;
    const int64_t duration_us =
            static_cast<int64_t>(jsonField<uint64_t>(event, "duration_ns") / 1000);
    json slice = {
            {"name", jsonField<std::string>(event, "method").empty()
                             ? jsonField<std::string>(event, "descriptor") + " code " +
                                       std::to_string(jsonField<uint64_t>(event, "code"))
                             : jsonField<std::string>(event, "method")},
            {"cat", jsonField<std::string>(event, "direction")},
            {"pid", pid},
            {"tid", jsonField<int64_t>(event, "tid")},
    };
    json args = {{"descriptor", jsonMember(event, "descriptor")},
                 {"code", jsonMember(event, "code")},
                 {"peer_pid", jsonMember(event, "peer_pid")},
                 {"outcome", outcomeText(event)}};
    for (const char* key : {"arguments", "results", "message"}) {
        if (event.contains(key)) args[key] = jsonMember(event, key);
    }
    slice["args"] = std::move(args);
    if (isOneway(event)) {
        slice["ph"] = "i";
        slice["s"] = "t";  // an instant on its thread's track
        slice["ts"] = end_us;
    } else {
        slice["ph"] = "X";
        slice["ts"] = end_us - duration_us;
        slice["dur"] = duration_us;
    }
    return slice;
}

json traceDocument(const json& process, const json& slices) {
    json events = json::array();
    const int64_t pid = jsonField<int64_t>(process, "pid");
    events.push_back(
            {{"name", "process_name"},
             {"ph", "M"},
             {"pid", pid},
             {"tid", 0},
             {"args",
              {{"name", jsonField<std::string>(process, "name", "pid " + std::to_string(pid))}}}});
    for (const json& slice : slices) events.push_back(slice);
    return {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
}

}  // namespace hwsched::cli
