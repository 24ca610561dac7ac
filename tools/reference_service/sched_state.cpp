/*
 * Stores reports and messages within fixed limits and renders them as JSON answers or a plain-text
 * dump. The two record methods update counters and containers together under the mutex; query()
 * and describe() hold the same mutex for the whole rendering, so each answer is one consistent
 * snapshot. The Locked helpers rely on query() already holding the mutex, which is not recursive,
 * and must not lock it again. Totals keep growing after old sources and messages are dropped.
 */
#include "sched_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <sstream>

namespace hwsched::reference {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written, for readers

/* Texts come from peers and need not be UTF-8; replacing bad bytes keeps the
 * answer valid JSON (the strict default would throw). */
std::string toText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string formatTime(SchedState::Clock::time_point when) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // Splits the milliseconds into whole seconds for the calendar part and a remainder for the
    // fraction: 1500 gives 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buffer + n, sizeof buffer - n, ".%03dZ", static_cast<int>(ms % 1000));
    return buffer;
}

template <typename Kept>
void addText(json& out, const char* key, const Kept& kept) {
    out[key] = kept.text;
    // The extra key appears just for a shortened text: a 300-byte name is written as its first 256
    // bytes plus name_bytes 300, so a reader can tell that it was cut.
    if (kept.size > kept.text.size()) out[std::string(key) + "_bytes"] = kept.size;
}

}  // namespace

SchedState::KeptText SchedState::keep(const std::string& text) {
    // The cut counts bytes and may split a UTF-8 character; toText() replaces the broken tail when
    // the text is rendered.
    return KeptText{text.substr(0, kMaxKeptTextBytes), text.size()};
}

void SchedState::recordTime(int64_t time, const std::string& name, int32_t source,
                            Clock::time_point received) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++time_reports_;
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        // Room is made before the insert, so the map never exceeds kMaxSources. A known source
        // skips this branch and evicts nothing.
        if (sources_.size() >= kMaxSources) {
            auto stalest = std::min_element(sources_.begin(), sources_.end(),
                                            [](const auto& a, const auto& b) {
                                                return a.second.last_report < b.second.last_report;
                                            });
            // A forgotten source loses its report count; if it reports again, it starts from 1 as
            // a new entry.
            sources_.erase(stalest);
            ++sources_forgotten_;
        }
        it = sources_.emplace(source, SourceReport{}).first;
    }
    SourceReport& report = it->second;
    report.time = time;
    report.name = keep(name);
    report.received = received;
    ++report.reports;
    // time_reports_ has just been incremented, so this number is unique and grows with each
    // report. Eviction compares it instead of the arrival time, which can tie or go backwards when
    // the system clock is set.
    report.last_report = time_reports_;
    // The latest source holds the highest last_report, and a new source takes its place right
    // after an eviction. Once there is a report, latest_source_ therefore has an entry in
    // sources_, which the at() in summaryLocked() depends on.
    latest_source_ = source;
}

void SchedState::recordMessage(int32_t kind, const std::string& text, int32_t value,
                               Clock::time_point received) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++message_count_;
    auto count = kind_counts_.find(kind);
    // Kinds already in the map keep their own count after it fills up; new ones then go to the
    // shared counter. The map's counts plus other_kind_count_ add up to message_count_.
    if (count != kind_counts_.end()) {
        ++count->second;
    } else if (kind_counts_.size() < kMaxKinds) {
        kind_counts_.emplace(kind, 1);
    } else {
        ++other_kind_count_;
    }
    // Dropping from the front keeps the log in storage order with consecutive seq values: after
    // 1030 messages it holds 7 to 1030.
    if (messages_.size() == kMessageLogCapacity) messages_.pop_front();
    messages_.push_back(Message{message_count_, kind, keep(text), value, received});
}

std::optional<std::string> SchedState::query(std::string_view query) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (query.empty() || query == "summary") return summaryLocked();
    if (query == "messages") return messagesLocked();
    if (query == "time") return timeLocked();
    return std::nullopt;
}

std::string SchedState::summaryLocked() const {
    json out;
    out["time_reports"] = time_reports_;
    out["sources"] = sources_.size();
    out["sources_forgotten"] = sources_forgotten_;
    json latest_time = nullptr;
    if (time_reports_ > 0) {
        const SourceReport& report = sources_.at(latest_source_);
        latest_time = {{"source", latest_source_},
                       {"time", report.time},
                       {"received", formatTime(report.received)}};
        addText(latest_time, "name", report.name);
    }
    out["latest_time"] = latest_time;

    out["messages"] = message_count_;
    out["messages_kept"] = messages_.size();
    json per_kind = json::object();
    for (const auto& [kind, count] : kind_counts_) per_kind[std::to_string(kind)] = count;
    out["messages_per_kind"] = per_kind;
    out["messages_other_kinds"] = other_kind_count_;
    json latest_message = nullptr;
    if (!messages_.empty()) {
        const Message& last = messages_.back();
        latest_message = {{"seq", last.seq}, {"kind", last.kind}, {"value", last.value}};
        addText(latest_message, "text", last.text);
    }
    out["latest_message"] = latest_message;
    return toText(out);
}

std::string SchedState::messagesLocked() const {
    json log = json::array();
    for (const Message& message : messages_) {
        json entry = {{"seq", message.seq},
                      {"kind", message.kind},
                      {"value", message.value},
                      {"received", formatTime(message.received)}};
        addText(entry, "text", message.text);
        log.push_back(std::move(entry));
    }
    return toText({{"total", message_count_}, {"messages", std::move(log)}});
}

std::string SchedState::timeLocked() const {
    json sources = json::array();
    for (const auto& [source, report] : sources_) {
        json entry = {{"source", source},
                      {"time", report.time},
                      {"received", formatTime(report.received)},
                      {"reports", report.reports}};
        addText(entry, "name", report.name);
        sources.push_back(std::move(entry));
    }
    return toText({{"time_reports", time_reports_}, {"sources", std::move(sources)}});
}

std::string SchedState::describe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    out << "hwsched reference service\n";
    out << "time reports: " << time_reports_ << " from " << sources_.size() << " source(s)";
    if (sources_forgotten_ > 0) out << ", " << sources_forgotten_ << " source(s) forgotten";
    out << "\n";
    for (const auto& [source, report] : sources_) {
        // Rendering the name as a JSON string escapes line breaks, so a peer's text cannot start a
        // new line in the dump.
        out << "  source " << source << ": time " << report.time << ", name "
            << toText(report.name.text) << ", received " << formatTime(report.received) << ", "
            << report.reports << " report(s)\n";
    }
    out << "messages: " << message_count_ << " received, " << messages_.size() << " kept\n";
    if (!kind_counts_.empty()) {
        out << "  per kind:";
        for (const auto& [kind, count] : kind_counts_) out << " " << kind << "=" << count;
        if (other_kind_count_ > 0) out << " other=" << other_kind_count_;
        out << "\n";
    }
    for (const Message& message : messages_) {
        out << "  #" << message.seq << " " << formatTime(message.received) << " kind "
            << message.kind << " value " << message.value << " " << toText(message.text.text)
            << "\n";
    }
    return out.str();
}

}  // namespace hwsched::reference
