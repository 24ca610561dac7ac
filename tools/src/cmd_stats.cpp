// hwsched stats [INSTANCE | --pid PID] [--json | --openmetrics]
#include "deadline.h"
#include "diagnostics_target.h"
#include "json_text.h"
#include "openmetrics.h"
#include "status_text.h"
#include "subcommands.h"

#include <hwsched/binder_diagnostics.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace hwsched::cli {
namespace {

using json = nlohmann::json;

struct StatsOptions {
    DiagnosticsTarget target;
    std::chrono::milliseconds timeout{};
    bool json = false;
    bool openmetrics = false;
};

// Keys of a JSON object are text, so the status number must be parsed back before it can be named:
// -32 becomes its name followed by (-32). stol throws on text that does not start with a number or
// is out of range, and the key is then shown as it came.
std::string statusKeyText(const std::string& key) {
    try {
        return transportStatusName(static_cast<binder_status_t>(std::stol(key))) + " (" + key + ")";
    } catch (const std::exception&) {
        return key;
    }
}

void printDirection(std::ostream& out, const char* title, const json& side) {
    const uint64_t total = jsonField<uint64_t>(side, "total");
    out << title << ": " << total << " (one-way " << jsonField<uint64_t>(side, "oneway") << ")";
    if (total > 0) {
        out << ", mean " << jsonField<uint64_t>(side, "latency_total_ns") / total / 1000 << " us";
    }
    out << "\n";
    // By interface, each method by name where the interface describes
    // itself, codes in numeric order as the report lists them.
    const json& interfaces = jsonMember(side, "by_interface");
    if (interfaces.is_array()) {
        for (const json& interface : interfaces) {
            const std::string descriptor = jsonField<std::string>(interface, "descriptor");
            out << "  " << (descriptor.empty() ? "(other interfaces)" : descriptor) << ":";
            const json& methods = jsonMember(interface, "methods");
            if (methods.is_array()) {
                for (const json& method : methods) {
                    const std::string name = jsonField<std::string>(method, "method");
                    const std::string code = std::to_string(jsonField<uint64_t>(method, "code"));
                    out << " " << (name.empty() ? code : name + " (" + code + ")") << "="
                        << jsonField<uint64_t>(method, "count");
                }
            }
            out << "\n";
        }
    }
    if (const uint64_t other = jsonField<uint64_t>(side, "other_codes")) {
        out << "  other codes: " << other << "\n";
    }
    const json& failures = jsonMember(side, "failures");
    if (failures.is_object() && !failures.empty()) {
        out << "  failures:";
        for (const auto& [status, count] : failures.items()) {
            out << " " << statusKeyText(status) << "=" << count;
        }
        if (const uint64_t other = jsonField<uint64_t>(side, "other_failures")) {
            out << " other=" << other;
        }
        out << "\n";
    }
    const json& latency = jsonMember(side, "latency");
    if (latency.is_array() && !latency.empty()) {
        out << "  latency:";
        for (const json& bucket : latency) {
            const uint64_t below = jsonField<uint64_t>(bucket, "below_us");
            out << " " << (below != 0 ? "<" + std::to_string(below) + "us" : "longer") << "="
                << jsonField<uint64_t>(bucket, "count");
        }
        out << "\n";
    }
}

void printReport(std::ostream& out, const json& report) {
    out << "process " << jsonField<int64_t>(report, "pid") << " (uid "
        << jsonField<int64_t>(report, "uid") << "), nonce "
        << jsonField<std::string>(report, "nonce") << ", thread pool "
        << (jsonField<bool>(report, "pool_started") ? "started" : "not started") << "\n";

    const json& peers = jsonMember(report, "peers");
    out << "peers: " << (peers.is_array() ? peers.size() : 0) << "\n";
    if (peers.is_array()) {
        for (const json& peer : peers) {
            out << "  pid " << jsonField<int64_t>(peer, "pid") << " uid "
                << jsonField<int64_t>(peer, "uid") << ":";
            const json& connections = jsonMember(peer, "connections");
            // Picks the separator, and stays true when no connection was printed, which the test
            // after the loop uses to say that none is open.
            bool first = true;
            if (connections.is_array()) {
                for (const json& connection : connections) {
                    out << (first ? " " : ", ") << jsonField<std::string>(connection, "role")
                        << " over " << jsonField<std::string>(connection, "transport");
                    first = false;
                }
            }
            if (first) out << " no connection open";
            out << "; one-way queued " << jsonField<uint64_t>(peer, "oneway_queued") << " ("
                << jsonField<uint64_t>(peer, "oneway_queued_bytes") << " B), at most "
                << jsonField<uint64_t>(peer, "oneway_most_queued") << "\n";
        }
    }

    const json& transactions = jsonMember(report, "transactions");
    // Both directions are read with the same fields, so one function prints them under different
    // titles.
    printDirection(out, "transactions served", jsonMember(transactions, "in"));
    printDirection(out, "transactions called", jsonMember(transactions, "out"));

    const json& oneway = jsonMember(report, "oneway");
    out << "one-way queues: " << jsonField<uint64_t>(oneway, "queued") << " queued ("
        << jsonField<uint64_t>(oneway, "queued_bytes") << " B), at most "
        << jsonField<uint64_t>(oneway, "most_queued") << ", "
        << jsonField<uint64_t>(oneway, "paused_connections") << " connection(s) paused\n";

    const json& references = jsonMember(report, "references");
    const json& given = jsonMember(references, "given");
    // This counts objects, not references. The number in brackets after a holder is that process's
    // own reference count, so one object may be held many times over.
    out << "references given: " << (given.is_array() ? given.size() : 0) << "\n";
    if (given.is_array()) {
        for (const json& object : given) {
            out << "  #" << jsonField<uint64_t>(object, "id") << " "
                << jsonField<std::string>(object, "descriptor") << " held by";
            const json& holders = jsonMember(object, "holders");
            if (holders.is_array()) {
                for (const json& holder : holders) {
                    out << " pid " << jsonField<int64_t>(holder, "peer_pid") << " ("
                        << jsonField<uint64_t>(holder, "references") << ")";
                }
            }
            out << "\n";
        }
    }
    const json& held = jsonMember(references, "held");
    out << "references held: " << (held.is_array() ? held.size() : 0) << "\n";
    if (held.is_array()) {
        for (const json& object : held) {
            out << "  pid " << jsonField<int64_t>(object, "peer_pid") << " #"
                << jsonField<uint64_t>(object, "id") << " "
                << jsonField<std::string>(object, "descriptor") << " ("
                << jsonField<uint64_t>(object, "received") << " received)\n";
        }
    }

    const json& monitor = jsonMember(report, "monitor");
    out << "monitor: " << (jsonField<bool>(monitor, "enabled") ? "on" : "off") << ", "
        << jsonField<uint64_t>(monitor, "watchers") << " watcher(s), "
        << jsonField<uint64_t>(monitor, "published") << " event(s) sent, "
        << jsonField<uint64_t>(monitor, "dropped") << " dropped\n";
}

int runStats(const StatsOptions& options) {
    const std::string instance = options.target.resolved();
    char* text = nullptr;
    const binder_status_t status =
            AHwschedStats_query(options.target.instanceOrNull(instance), options.target.pid,
                                static_cast<int32_t>(options.timeout.count()), &text);
    if (status != STATUS_OK) {
        std::cerr << "hwsched stats: "
                  << describeDiagnosticsFailure(options.target, status, options.timeout) << "\n";
        return diagnosticsFailureExit(status);
    }
    const json report = json::parse(text, nullptr, false);
    AHwschedStats_free(text);
    if (!report.is_object()) {
        std::cerr << "hwsched stats: " << options.target.describe()
                  << " answered with a report that is not a JSON object\n";
        return kExitFailure;
    }
    if (options.openmetrics) {
        std::cout << openMetricsText(report);
    } else if (options.json) {
        std::cout << jsonText(report) << "\n";
    } else {
        printReport(std::cout, report);
    }
    return kExitOk;
}

}  // namespace

Subcommand addStatsCommand(CLI::App& app) {
    auto options = std::make_shared<StatsOptions>();
    CLI::App* command = app.add_subcommand(
            "stats",
            "What a process's runtime says about itself: peers and connections, transactions "
            "by interface and method, failures, latency, one-way queues, references");
    addTargetOptions(*command, &options->target);
    addTimeoutOption(*command, &options->timeout);
    auto* json_flag =
            command->add_flag("--json", options->json, "Print the report as one JSON object");
    command->add_flag("--openmetrics", options->openmetrics,
                      "Print the figures in the OpenMetrics text format, for monitoring systems")
            ->excludes(json_flag);
    return {command, [options] { return runStats(*options); }};
}

}  // namespace hwsched::cli
