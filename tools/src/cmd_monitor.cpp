// hwsched monitor [INSTANCE | --pid PID | --input FILE] [filters] [--args]
//                 [--json | --format FORMAT] [--output FILE] [--count N]
#include "deadline.h"
#include "diagnostics_target.h"
#include "json_text.h"
#include "monitor_events.h"
#include "status_text.h"
#include "subcommands.h"

#include <hwsched/binder_diagnostics.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace hwsched::cli {
namespace {

using json = nlohmann::json;

// A line longer than this is no event of ours: the stream is not trusted.
constexpr size_t kMaxLineBytes = 64 * 1024;
// What a capture's first line says it is.
constexpr const char* kCaptureKind = "hwsched monitor capture";

struct MonitorOptions {
    DiagnosticsTarget target;
    std::chrono::milliseconds timeout{};
    bool json = false;
    std::string format;  // text, json, capture or trace-event
    bool values = false;
    std::string input;
    std::string output;
    uint64_t count = 0;  // events to keep before exiting; 0: until the stream ends
    MonitorFilter filter;
    // Given at most once each; a vector tells whether it was given at all.
    std::vector<pid_t> peer_pid;
    std::vector<uid_t> peer_uid;
    std::string slower_than;
};

// Set by SIGINT or SIGTERM: the watch ends as if the stream had, so that a
// capture or a trace is whole.
std::atomic<bool> g_stopped{false};

void onStop(int) {
    g_stopped.store(true);
}

// Where kept events go: lines on standard output, a capture, or a trace
// written whole at the end.
class Sink {
  public:
    Sink(const MonitorOptions& options, std::ostream* out) : options_(options), out_(out) {}

    // The capture's first line, or the process a trace names.
    bool begin(const json& header) {
        header_ = header;
        if (options_.format == "capture") return writeLine(jsonText(header));
        return true;
    }

    bool take(const json& event) {
        if (options_.format == "trace-event") {
            // A loss has no time of its own to stand at on a timeline.
            if (event.contains("dropped")) return true;
            slices_.push_back(
                    traceEventOf(event, jsonField<int64_t>(jsonMember(header_, "process"), "pid")));
            return true;
        }
        if (options_.format == "json" || options_.format == "capture") {
            return writeLine(jsonText(event));
        }
        if (event.contains("dropped")) {
            return writeLine("(" + std::to_string(jsonField<uint64_t>(event, "dropped")) +
                             " event(s) dropped: this watcher fell behind)");
        }
        return writeLine(eventText(event, options_.values));
    }

    bool end() {
        if (options_.format != "trace-event") return true;
        return writeLine(jsonText(traceDocument(jsonMember(header_, "process"), slices_)));
    }

  private:
    // A reader that went away ends the watch (main says why).
    bool writeLine(const std::string& line) {
        *out_ << line << '\n';
        out_->flush();
        return static_cast<bool>(*out_);
    }

    const MonitorOptions& options_;
    std::ostream* out_;
    json header_;
    json slices_ = json::array();
};

// The first line of a live capture: the process (its pid, uid, nonce and
// name) and the interfaces it describes, from its own report.
json liveHeader(const MonitorOptions& options, const std::string& instance) {
    json process = json::object();
    json interfaces = json::array();
    char* text = nullptr;
    if (AHwschedStats_query(options.target.instanceOrNull(instance), options.target.pid,
                            static_cast<int32_t>(options.timeout.count()), &text) == STATUS_OK) {
        const json report = json::parse(text, nullptr, false);
        AHwschedStats_free(text);
        for (const char* key : {"pid", "uid", "nonce"}) process[key] = jsonMember(report, key);
        if (jsonMember(report, "interfaces").is_array()) interfaces = report["interfaces"];
    }
    std::ifstream comm("/proc/" + std::to_string(jsonField<int64_t>(process, "pid")) + "/comm");
    std::string name;
    if (std::getline(comm, name)) process["name"] = name;
    return {{"capture", kCaptureKind}, {"process", process}, {"interfaces", interfaces}};
}

// Reads lines from fd until it ends, g_stopped, or `line` says to stop;
// false when a line is too long (said on stderr).
bool readLines(int fd, const std::string& source,
               const std::function<bool(const std::string&)>& line, bool* stopped_by_line) {
    std::string pending;
    char chunk[16384];
    *stopped_by_line = false;
    while (!g_stopped.load()) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!line(pending.substr(start, end - start))) {
                *stopped_by_line = true;
                return true;
            }
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLineBytes) {
            std::cerr << "hwsched monitor: " << source << " has a line longer than "
                      << kMaxLineBytes << " bytes\n";
            return false;
        }
    }
    return true;
}

int runMonitor(MonitorOptions options) {
    // --json is --format json.
    if (options.format.empty()) options.format = options.json ? "json" : "text";
    if (!options.output.empty() && options.format == "text") options.format = "capture";
    if (!options.peer_pid.empty()) options.filter.peer_pid = options.peer_pid.back();
    if (!options.peer_uid.empty()) options.filter.peer_uid = options.peer_uid.back();
    if (!options.slower_than.empty()) {
        const std::optional<uint64_t> ns = parseNanoseconds(options.slower_than);
        if (!ns) {
            std::cerr << "hwsched monitor: --slower-than: \"" << options.slower_than
                      << "\" is no duration (say 250us, 5ms or 1.5s)\n";
            return kExitUsage;
        }
        options.filter.slower_than_ns = *ns;
    }

    std::ofstream file;
    if (!options.output.empty()) {
        file.open(options.output, std::ios::out | std::ios::trunc);
        if (!file) {
            std::cerr << "hwsched monitor: cannot write " << options.output << ": "
                      << describeErrno(errno) << "\n";
            return kExitFailure;
        }
    }
    Sink sink(options, options.output.empty() ? &std::cout : &file);

    int fd = -1;
    std::string source;
    if (!options.input.empty()) {
        fd = ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::cerr << "hwsched monitor: cannot read " << options.input << ": "
                      << describeErrno(errno) << "\n";
            return kExitFailure;
        }
        source = options.input;
    } else {
        const std::string instance = options.target.resolved();
        const binder_status_t status =
                AHwschedMonitor_open(options.target.instanceOrNull(instance), options.target.pid,
                                     static_cast<int32_t>(options.timeout.count()), &fd);
        if (status != STATUS_OK) {
            std::cerr << "hwsched monitor: "
                      << describeDiagnosticsFailure(options.target, status, options.timeout)
                      << "\n";
            return diagnosticsFailureExit(status);
        }
        source = options.target.describe();
        if (!sink.begin(liveHeader(options, instance))) return kExitFailure;
    }

    struct sigaction stop {};
    stop.sa_handler = onStop;  // no SA_RESTART: the read returns
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);

    int exit_code = kExitOk;
    uint64_t kept = 0;
    bool first = !options.input.empty();
    bool stopped = false;
    const bool read = readLines(
            fd, source,
            [&](const std::string& text) {
                const json line = json::parse(text, nullptr, false);
                if (!line.is_object()) {
                    std::cerr << "hwsched monitor: " << source
                              << " has a line that is not a JSON object\n";
                    exit_code = kExitFailure;
                    return false;
                }
                if (first) {
                    first = false;
                    if (jsonField<std::string>(line, "capture") != kCaptureKind) {
                        std::cerr << "hwsched monitor: " << source
                                  << " is no capture of hwsched monitor (its first line does "
                                     "not name one)\n";
                        exit_code = kExitFailure;
                        return false;
                    }
                    if (sink.begin(line)) return true;
                    exit_code = kExitFailure;
                    return false;
                }
                const bool dropped = line.contains("dropped");
                if (!dropped && !eventMatches(options.filter, line)) return true;
                if (!sink.take(line)) {
                    exit_code = kExitFailure;
                    return false;
                }
                return dropped || options.count == 0 || ++kept < options.count;
            },
            &stopped);
    ::close(fd);
    if (!read) exit_code = kExitFailure;
    if (first && exit_code == kExitOk) {
        std::cerr << "hwsched monitor: " << source << " is empty: no capture\n";
        exit_code = kExitFailure;
    }
    if (!sink.end()) exit_code = kExitFailure;
    if (exit_code != kExitOk || stopped || !options.input.empty() || g_stopped.load()) {
        return exit_code;
    }
    std::cerr << "hwsched monitor: " << source
              << " ended the stream (it ended, or turned monitoring off)\n";
    return options.count != 0 ? kExitFailure : kExitOk;
}

}  // namespace

Subcommand addMonitorCommand(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* command = app.add_subcommand(
            "monitor",
            "Show a process's transactions as they happen (on in every process unless it "
            "turned monitoring off), or those of a capture");
    addTargetOptions(*command, &options->target);
    addTimeoutOption(*command, &options->timeout);
    command->add_option("--input", options->input,
                        "Read the events of a capture that --output wrote, instead of a process");
    command->add_option("--output", options->output,
                        "Write the events to this file: a capture (JSON lines, the first naming "
                        "the process and its interfaces), or the trace with --format trace-event");
    command->add_option("--format", options->format,
                        "text (the default), json (one event per line), capture, or trace-event "
                        "(a timeline for trace viewers, written when the watch ends)")
            ->check(CLI::IsMember({"text", "json", "capture", "trace-event"}));
    command->add_flag("--json", options->json, "Print one JSON object per line (--format json)");
    command->add_flag("--args", options->values,
                      "Show each call's decoded arguments and reply (cut past a few hundred "
                      "bytes, with a mark)");
    command->add_option("--method", options->filter.methods,
                        "Keep only calls of this method, by name or code (may be repeated)");
    command->add_option("--peer-pid", options->peer_pid, "Keep only calls from or to this process")
            ->check(CLI::PositiveNumber)
            ->expected(1);
    command->add_option("--peer-uid", options->peer_uid,
                        "Keep only calls from or to processes of this uid")
            ->expected(1);
    command->add_option("--direction", options->filter.direction,
                        "Keep only calls served (in) or called (out)")
            ->check(CLI::IsMember({"in", "out"}));
    command->add_flag("--failures", options->filter.failures,
                      "Keep only calls that failed: a status other than OK, or an exception");
    command->add_option("--slower-than", options->slower_than,
                        "Keep only calls that took longer than this (250us, 5ms, 1.5s)");
    command->add_option("--count", options->count,
                        "Exit after this many transactions kept (default: until the process ends); "
                        "--timeout bounds only the wait for the process to answer");
    command->get_option("--json")->excludes(command->get_option("--format"));
    return {command, [options] { return runMonitor(*options); }};
}

}  // namespace hwsched::cli
