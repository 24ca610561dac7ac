#include "openmetrics.h"

#include "json_text.h"
#include "status_text.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace hwsched::cli {
namespace {

using json = nlohmann::json;
using Labels = std::vector<std::pair<std::string, std::string>>;

// The runtime's latency buckets end below 2^i microseconds for i up to
// this; the last one has no bound (runtime/stats.h).
constexpr int kLatencyBoundedBuckets = 27;

// A label value with \, " and line ends escaped.
std::string escaped(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string labelText(const Labels& labels) {
    if (labels.empty()) return "";
    std::string text = "{";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) text += ',';
        text += labels[i].first + "=\"" + escaped(labels[i].second) + "\"";
    }
    return text + "}";
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

class Exposition {
  public:
    void family(const std::string& name, const char* type, const std::string& help,
                const char* unit = nullptr) {
        out_ << "# TYPE " << name << " " << type << "\n";
        if (unit != nullptr) out_ << "# UNIT " << name << " " << unit << "\n";
        out_ << "# HELP " << name << " " << help << "\n";
    }
    void sample(const std::string& name, const Labels& labels, const std::string& value) {
        out_ << name << labelText(labels) << " " << value << "\n";
    }
    void sample(const std::string& name, const Labels& labels, uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    std::string text() { return out_.str() + "# EOF\n"; }

  private:
    std::ostringstream out_;
};

const char* const kDirections[] = {"in", "out"};

}  // namespace

std::string openMetricsText(const json& report) {
    Exposition metrics;
    const json& transactions = jsonMember(report, "transactions");

    metrics.family("hwsched_transactions", "counter",
                   "Transactions served (in) and called (out), by interface and method");
    for (const char* direction : kDirections) {
        const json& interfaces = jsonMember(jsonMember(transactions, direction), "by_interface");
        if (!interfaces.is_array()) continue;
        for (const json& interface : interfaces) {
            const json& methods = jsonMember(interface, "methods");
            if (!methods.is_array()) continue;
            for (const json& method : methods) {
                metrics.sample("hwsched_transactions_total",
                               {{"direction", direction},
                                {"interface", jsonField<std::string>(interface, "descriptor")},
                                {"code", std::to_string(jsonField<uint64_t>(method, "code"))},
                                {"method", jsonField<std::string>(method, "method")}},
                               jsonField<uint64_t>(method, "count"));
            }
        }
    }

    metrics.family("hwsched_oneway_transactions", "counter", "One-way transactions");
    for (const char* direction : kDirections) {
        metrics.sample("hwsched_oneway_transactions_total", {{"direction", direction}},
                       jsonField<uint64_t>(jsonMember(transactions, direction), "oneway"));
    }

    metrics.family("hwsched_transaction_failures", "counter",
                   "Transactions that ended with a status other than OK, by status");
    for (const char* direction : kDirections) {
        const json& side = jsonMember(transactions, direction);
        const json& failures = jsonMember(side, "failures");
        if (failures.is_object()) {
            // Keys are statuses as text: numeric order, as the report meant.
            std::map<int64_t, uint64_t> ordered;
            for (const auto& [status, count] : failures.items()) {
                try {
                    ordered[std::stoll(status)] += count.get<uint64_t>();
                } catch (const std::exception&) {
                }
            }
            for (const auto& [status, count] : ordered) {
                metrics.sample(
                        "hwsched_transaction_failures_total",
                        {{"direction", direction},
                         {"status", transportStatusName(static_cast<binder_status_t>(status))}},
                        count);
            }
        }
        if (const uint64_t other = jsonField<uint64_t>(side, "other_failures")) {
            metrics.sample("hwsched_transaction_failures_total",
                           {{"direction", direction}, {"status", "other"}}, other);
        }
    }

    metrics.family("hwsched_transaction_latency_seconds", "histogram",
                   "Durations of the transactions timed (the first and one in 16 per thread "
                   "and direction)",
                   "seconds");
    for (const char* direction : kDirections) {
        const json& side = jsonMember(transactions, direction);
        std::map<uint64_t, uint64_t> below;  // by bound in µs
        uint64_t unbounded = 0;
        const json& latency = jsonMember(side, "latency");
        if (latency.is_array()) {
            for (const json& bucket : latency) {
                const uint64_t bound = jsonField<uint64_t>(bucket, "below_us");
                (bound != 0 ? below[bound] : unbounded) += jsonField<uint64_t>(bucket, "count");
            }
        }
        uint64_t cumulative = 0;
        auto next = below.begin();
        for (int i = 0; i < kLatencyBoundedBuckets; ++i) {
            const uint64_t bound = uint64_t{1} << i;
            for (; next != below.end() && next->first <= bound; ++next) cumulative += next->second;
            metrics.sample("hwsched_transaction_latency_seconds_bucket",
                           {{"direction", direction}, {"le", number(bound / 1e6)}}, cumulative);
        }
        for (; next != below.end(); ++next) cumulative += next->second;
        cumulative += unbounded;
        metrics.sample("hwsched_transaction_latency_seconds_bucket",
                       {{"direction", direction}, {"le", "+Inf"}}, cumulative);
        metrics.sample("hwsched_transaction_latency_seconds_count", {{"direction", direction}},
                       cumulative);
        metrics.sample(
                "hwsched_transaction_latency_seconds_sum", {{"direction", direction}},
                number(static_cast<double>(jsonField<uint64_t>(side, "latency_total_ns")) / 1e9));
    }

    const json& oneway = jsonMember(report, "oneway");
    const struct {
        const char* name;
        const char* help;
        uint64_t value;
    } gauges[] = {
            {"hwsched_oneway_queued", "One-way calls waiting to be served",
             jsonField<uint64_t>(oneway, "queued")},
            {"hwsched_oneway_queued_bytes", "Bytes of the one-way calls waiting",
             jsonField<uint64_t>(oneway, "queued_bytes")},
            {"hwsched_oneway_most_queued", "The most one-way calls that waited at once",
             jsonField<uint64_t>(oneway, "most_queued")},
            {"hwsched_paused_connections", "Connections not read for one-way back-pressure",
             jsonField<uint64_t>(oneway, "paused_connections")},
            {"hwsched_peers", "Processes connected",
             jsonMember(report, "peers").is_array() ? report["peers"].size() : 0},
            {"hwsched_monitor_watchers", "Monitors attached",
             jsonField<uint64_t>(jsonMember(report, "monitor"), "watchers")},
    };
    for (const auto& gauge : gauges) {
        metrics.family(gauge.name, "gauge", gauge.help);
        metrics.sample(gauge.name, {}, gauge.value);
    }
    return metrics.text();
}

}  // namespace hwsched::cli
