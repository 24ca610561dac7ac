// hwsched monitor [INSTANCE | --pid PID] [--json] [--count N]
#include "deadline.h"
#include "diagnostics_target.h"
#include "json_text.h"
#include "status_text.h"
#include "subcommands.h"

#include <hwsched/binder_diagnostics.h>

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

namespace hwsched::cli {
namespace {

using json = nlohmann::json;

// A line longer than this is no event of ours: the stream is not trusted.
constexpr size_t kMaxLineBytes = 64 * 1024;

struct MonitorOptions {
    DiagnosticsTarget target;
    std::chrono::milliseconds timeout{};
    bool json = false;
    uint64_t count = 0;  // events to show before exiting; 0: until the process ends
};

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

// One line per event: the caller, and for a call out the process called.
void printEvent(const json& event) {
    const std::string direction = jsonField<std::string>(event, "direction");
    std::string callee;
    if (direction == "out")
        callee = " to pid " + std::to_string(jsonField<int64_t>(event, "peer_pid"));
    std::printf("%s %-3s uid %" PRIu64 " pid %" PRId64 "%s %s code %" PRIu64 " flags 0x%" PRIx64
                " request %" PRIu64 " B reply %" PRIu64 " B %" PRIu64 " us %s\n",
                wallClock(jsonField<int64_t>(event, "time_ns")).c_str(), direction.c_str(),
                jsonField<uint64_t>(event, "caller_uid"), jsonField<int64_t>(event, "caller_pid"),
                callee.c_str(), jsonField<std::string>(event, "descriptor").c_str(),
                jsonField<uint64_t>(event, "code"), jsonField<uint64_t>(event, "flags"),
                jsonField<uint64_t>(event, "request_size"),
                jsonField<uint64_t>(event, "reply_size"),
                jsonField<uint64_t>(event, "duration_ns") / 1000,
                transportStatusName(jsonField<int32_t>(event, "status")).c_str());
}

int runMonitor(const MonitorOptions& options) {
    const std::string instance = options.target.resolved();
    int fd = -1;
    const binder_status_t status =
            AHwschedMonitor_open(options.target.instanceOrNull(instance), options.target.pid,
                                 static_cast<int32_t>(options.timeout.count()), &fd);
    if (status != STATUS_OK) {
        std::cerr << "hwsched monitor: "
                  << describeDiagnosticsFailure(options.target, status, options.timeout) << "\n";
        return diagnosticsFailureExit(status);
    }
    std::string pending;
    char chunk[16384];
    uint64_t shown = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const json event =
                    json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                pending.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!event.is_object()) {
                std::cerr << "hwsched monitor: " << options.target.describe()
                          << " sent a line that is not a JSON object\n";
                ::close(fd);
                return kExitFailure;
            }
            if (options.json) {
                std::printf("%s\n", jsonText(event).c_str());
            } else if (event.contains("dropped")) {
                std::printf("(%" PRIu64 " event(s) dropped: this watcher fell behind)\n",
                            jsonField<uint64_t>(event, "dropped"));
            } else {
                printEvent(event);
            }
            // A reader that went away ends the watch (main says why).
            if (std::fflush(stdout) != 0) {
                ::close(fd);
                return kExitFailure;
            }
            if (!event.contains("dropped") && options.count != 0 && ++shown == options.count) {
                ::close(fd);
                return kExitOk;
            }
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLineBytes) {
            std::cerr << "hwsched monitor: " << options.target.describe()
                      << " sent a line longer than " << kMaxLineBytes << " bytes\n";
            ::close(fd);
            return kExitFailure;
        }
    }
    ::close(fd);
    std::cerr << "hwsched monitor: " << options.target.describe()
              << " ended the stream (it ended, or turned monitoring off)\n";
    return options.count != 0 ? kExitFailure : kExitOk;
}

}  // namespace

Subcommand addMonitorCommand(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* command = app.add_subcommand(
            "monitor",
            "Show a process's transactions as they happen (on in every process unless it "
            "turned monitoring off)");
    addTargetOptions(*command, &options->target);
    addTimeoutOption(*command, &options->timeout);
    command->add_flag("--json", options->json, "Print one JSON object per line");
    command->add_option("--count", options->count,
                        "Exit after this many transactions (default: until the process ends); "
                        "--timeout bounds only the wait for the process to answer");
    return {command, [options] { return runMonitor(*options); }};
}

}  // namespace hwsched::cli
