// Turns the suite's JSON into the table of the report and the data of its
// plot.
//
//   hwsched_bench_report RESULTS.json OUTDIR
//
// Prints one row per case: its median and p99 latency, its calls per second,
// and its ratio to its baseline (ours against the raw Unix socket; the gRPC
// peer against ours), with the target that the case is held to, if any; then
// the comparisons with the other middleware, each as a ratio of two cases of
// this run, with the target it is held to.
// Writes OUTDIR/roundtrip.dat (payload size against the median round trip of
// each peer) and OUTDIR/roundtrip.gp, the gnuplot script that draws it into
// OUTDIR/roundtrip.png.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;

// The largest round trip's payload (bench/peer.h's kLargestPayload).
constexpr int kLargest = (1 << 20) - 8192;

// One row of the table, merged from all repetitions of a case. An empty optional means that no
// repetition reported that counter, which is different from a measured 0; an empty error means
// that no repetition failed.
struct Case {
    std::string name;
    std::string group, peer, parameter;  // the three words of the name
    std::optional<double> p50, p99, rate, allocs_client, allocs_server, survived;
    std::optional<double> cpu_percent, cpu_ns_per_call;  // the cpu group's measures
    std::string error;
};

// A counter that is absent, or that main turned from NaN into null, counts as not reported.
std::optional<double> Counter(const json& run, const char* key) {
    auto it = run.find(key);
    if (it == run.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The words of a case name, without those that Google Benchmark appends
// for the run's settings ("iterations:N", "repeats:N", "real_time",
// "manual_time").
// The median of one counter over a case's repetitions.
std::optional<double> Median(const std::vector<const json*>& reps, const char* key) {
    // Repetitions without the counter are left out, so the median is over those that have it. An
    // even count averages the middle two: 10, 20, 30, 50 gives 25.
    std::vector<double> values;
    for (const json* run : reps) {
        if (auto v = Counter(*run, key)) values.push_back(*v);
    }
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> Split(const std::string& name) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string word = name.substr(start, slash - start);
        if (word != "real_time" && word != "manual_time" && word.rfind("iterations:", 0) != 0 &&
            word.rfind("repeats:", 0) != 0 && word.rfind("min_time:", 0) != 0) {
            words.push_back(word);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return words;
}

// Picks the unit by size, from a value in nanoseconds: 850 gives "850 ns", 1500 gives "1.50 us"
// and 2500000 gives "2.50 ms". A missing value prints as a dash.
std::string Time(std::optional<double> ns) {
    if (!ns) return "-";
    char text[32];
    if (*ns < 1000) {
        std::snprintf(text, sizeof text, "%.0f ns", *ns);
    } else if (*ns < 1e6) {
        std::snprintf(text, sizeof text, "%.2f us", *ns / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f ms", *ns / 1e6);
    }
    return text;
}

// The format must take exactly one double. Text beyond 31 characters is cut off.
std::string Number(std::optional<double> value, const char* format) {
    if (!value) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// Groups in the order of the suite, then parameters by their number (32,
// 4096; threads:1, threads:2; then procs:1...), then raw, ours and the peer
// side by side.
std::tuple<int, int, long, int, std::string> SortKey(const std::string& name) {
    static const std::vector<std::string> groups = {
            "local_call", "inproc_transact", "cached",  "roundtrip", "twocpu",
            "onecpu",     "oneway",          "scaling", "allocs",    "cpu"};
    static const std::vector<std::string> peers = {"raw",  "ours",    "plain",      "socket",
                                                   "ring", "iceoryx", "iceoryx_ws", "capnp",
                                                   "dbus", "grpc",    "grpc_tcp",   "bridge"};
    auto words = Split(name);
    auto group = std::find(groups.begin(), groups.end(), words[0]) - groups.begin();
    std::string peer = words.size() > 1 ? words[1] : "";
    std::string parameter = words.size() > 2 ? words[2] : "";
    std::string mode = parameter.substr(0, parameter.find(':') + 1);
    std::string digits = parameter.substr(mode.size());
    long number = !digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0]))
                          ? std::stol(digits)
                          : 0;
    int rank = static_cast<int>(std::find(peers.begin(), peers.end(), peer) - peers.begin());
    int mode_rank = mode == "procs:" ? 1 : 0;
    return {static_cast<int>(group), mode_rank, number, rank, parameter};
}

// A target that a case is held to.
struct Target {
    std::string text;
    bool met;
};

class Report {
  public:
    // With repetitions, each case's value is the median of its repetitions'.
    explicit Report(const json& results) {
        std::vector<std::string> order;
        std::map<std::string, std::vector<const json*>> runs;
        for (const auto& run : results.at("benchmarks")) {
            // Google Benchmark also writes aggregate rows (mean, stddev and so on) for repeated
            // runs; counting them as runs would distort the medians. A row without a run_type is
            // taken as a run.
            if (run.value("run_type", "iteration") != "iteration") continue;
            std::string name;
            for (const auto& w : Split(run.at("name").get<std::string>())) {
                // Joining the kept words again gives all repetitions of a case the same key.
                name += (name.empty() ? "" : "/") + w;
            }
            // Must come before the next line, whose operator[] inserts the name; otherwise no name
            // would ever be added to order.
            if (runs.find(name) == runs.end()) order.push_back(name);
            // Points into results, which the caller owns. The pointers are used only within this
            // constructor; the cases keep copies of the values.
            runs[name].push_back(&run);
        }
        // Repetitions may run interleaved; the table keeps a fixed order.
        std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
            return SortKey(a) < SortKey(b);
        });
        for (const auto& name : order) {
            const auto& reps = runs[name];
            Case c;
            c.name = name;
            auto words = Split(name);
            c.group = words[0];
            c.peer = words.size() > 1 ? words[1] : "";
            c.parameter = words.size() > 2 ? words[2] : "";
            c.p50 = Median(reps, "p50_ns");
            c.p99 = Median(reps, "p99_ns");
            c.rate = Median(reps, "calls_per_s");
            // Cases that count messages instead of calls share the calls/s column, and the message
            // rate wins if both are present.
            if (auto msgs = Median(reps, "msgs_per_s")) c.rate = msgs;
            c.allocs_client = Median(reps, "allocs_client");
            c.allocs_server = Median(reps, "allocs_server");
            c.cpu_percent = Median(reps, "cpu_percent");
            c.cpu_ns_per_call = Median(reps, "cpu_ns_per_call");
            // Every repetition must have survived the service's death.
            for (const json* run : reps) {
                auto survived = Counter(*run, "answered_after_service_died");
                // Keeps the lowest value, so repetitions of 1, 0, 1 give 0. A median would give 1
                // and hide the failure.
                if (survived && (!c.survived || *survived < *c.survived)) c.survived = survived;
                // The first failed repetition marks the whole case as failed and supplies its
                // message.
                if (run->value("error_occurred", false) && c.error.empty()) {
                    c.error = run->value("error_message", "error");
                }
            }
            // The size before the push is the position that the case is about to take, and the
            // name must be read before c is moved from.
            index_[c.name] = cases_.size();
            cases_.push_back(std::move(c));
        }
    }

    void PrintTable() const {
        std::printf("%-26s %10s %10s %10s %12s  %s\n", "case", "median", "p99", "calls/s", "ratio",
                    "notes");
        for (const Case& c : cases_) {
            std::string ratio = "-";
            if (auto r = Ratio(c)) ratio = Number(r->first, "%.2fx ") + r->second;
            std::vector<std::string> notes;
            if (!c.error.empty()) notes.push_back("FAILED: " + c.error);
            if (c.allocs_client) {
                std::string allocs = Number(c.allocs_client, "%.2f") + " allocs/call";
                if (c.allocs_server) {
                    allocs += " client, " + Number(c.allocs_server, "%.2f") + " server";
                }
                notes.push_back(allocs);
            }
            if (c.cpu_percent) notes.push_back(Number(c.cpu_percent, "%.3f") + "% of a CPU (service)");
            if (c.cpu_ns_per_call) {
                notes.push_back(Time(c.cpu_ns_per_call) + " CPU per call (service)");
            }
            if (auto t = TargetOf(c)) {
                notes.push_back((t->met ? "target met: " : "TARGET MISSED: ") + t->text);
            }
            std::string joined;
            for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
            std::printf("%-26s %10s %10s %10s %12s  %s\n", c.name.c_str(), Time(c.p50).c_str(),
                        Time(c.p99).c_str(), Number(c.rate, "%.0f").c_str(), ratio.c_str(),
                        joined.c_str());
        }
        std::printf(
                "\nratio: latency cases divide median by the baseline's median, rate cases\n"
                "divide calls/s by the baseline's, cpu cases the service's CPU; ours, plain\n"
                "and socket (ours on the socket path) are against raw, bridge and grpc_tcp\n"
                "(gRPC on TCP loopback) against grpc (on a Unix socket), the other peers\n"
                "against ours; in cpu, twocpu and onecpu, ours is against socket.\n");
    }

    bool WritePlot(const std::string& dir) const {
        std::ofstream data(dir + "/roundtrip.dat");
        data << "# payload_bytes raw_us ours_us grpc_us socket_us plain_us (median round trip)\n";
        std::map<int, std::map<std::string, double>> by_size;
        for (const Case& c : cases_) {
            if (c.group == "roundtrip" && c.p50 && c.error.empty()) {
                by_size[std::stoi(c.parameter)][c.peer] = *c.p50 / 1e3;
            }
        }
        for (const auto& [size, peers] : by_size) {
            data << size;
            for (const char* peer : {"raw", "ours", "grpc", "socket", "plain"}) {
                auto it = peers.find(peer);
                if (it == peers.end()) {
                    data << " NaN";
                } else {
                    data << " " << it->second;
                }
            }
            data << "\n";
        }
        std::ofstream script(dir + "/roundtrip.gp");
        script << "set terminal pngcairo size 900,560\n"
                  "set output '"
               << dir
               << "/roundtrip.png'\n"
                  "set title 'Round trip by payload size (median, one client thread)'\n"
                  "set xlabel 'payload (bytes)'\nset ylabel 'round trip (us)'\n"
                  "set logscale x 2\nset logscale y 10\nset grid\nset key top left\n"
                  "set datafile missing 'NaN'\n"
                  "plot '"
               << dir
               << "/roundtrip.dat' using 1:2 with linespoints title 'raw Unix socket', \\\n"
                  "     '' using 1:3 with linespoints title 'hwsched', \\\n"
                  "     '' using 1:4 with linespoints title 'gRPC (Unix socket)', \\\n"
                  "     '' using 1:5 with linespoints title 'hwsched on the socket path', \\\n"
                  "     '' using 1:6 with linespoints title 'hwsched, plainest service'\n";
        return data.good() && script.good();
    }

    // The comparisons with the other middleware and the floors, each the
    // ratio of two cases of this run against the target it is held to;
    // "missed" too when a case is absent or failed. Latency by median and by
    // p99, rates by calls or messages per second.
    void PrintComparisons() {
        std::printf("\nagainst the other middleware and the floors (same run):\n");
        const std::vector<std::pair<int, const char*>> sizes = {
                {32, "32 B"}, {4096, "4 KiB"}, {65536, "64 KiB"}, {kLargest, "~1 MiB"}};
        for (const std::string ours : {"ours", "plain"}) {
            for (const auto& [size, label] : sizes) {
                const std::string n = "/" + std::to_string(size);
                Compare(ours + "/iceoryx busy-poll, 2 CPUs, " + label, "twocpu/" + ours + n,
                        "twocpu/iceoryx" + n, kLatency, 1.0, true);
                Compare(ours + "/iceoryx WaitSet, 1 CPU, " + label, "onecpu/" + ours + n,
                        "onecpu/iceoryx_ws" + n, kLatency, 1.0, true);
            }
            Compare(ours + "/bare ring, 2 CPUs, 32 B", "twocpu/" + ours + "/32", "twocpu/ring/32",
                    kMedian, 3.0, true);
        }
        Compare("ours/raw socket stream, one-way 32 B", "oneway/ours/32", "oneway/raw/32", kRate,
                4.0, false);
        Compare("ours/iceoryx publish, one-way 32 B", "oneway/ours/32", "oneway/iceoryx/32", kRate,
                3.0, false);
        for (const char* mode : {"threads", "procs"}) {
            Compare(std::string("ours 4 clients/1 client, ") + mode,
                    std::string("scaling/ours/") + mode + ":4",
                    std::string("scaling/ours/") + mode + ":1", kRate, 3.5, false);
        }
        // The bridge against the direct gRPC peer: on its Unix socket (the
        // target above), and on TCP loopback, the address the link takes.
        for (const auto& [size, label] : {std::pair{32, "32 B"}, {65536, "64 KiB"}}) {
            const std::string n = "/" + std::to_string(size);
            Compare(std::string("bridge/gRPC on a Unix socket, ") + label, "roundtrip/bridge" + n,
                    "roundtrip/grpc" + n, kMedian, 1.5, true);
            Compare(std::string("bridge/gRPC on TCP loopback, ") + label, "roundtrip/bridge" + n,
                    "roundtrip/grpc_tcp" + n, kMedian, 1.5, true);
        }
        // Kept as they were: the socket path and the idle service.
        Compare("socket/raw, 32 B", "roundtrip/socket/32", "roundtrip/raw/32", kMedian, 1.25, true);
        Compare("socket/raw, 64 KiB", "roundtrip/socket/65536", "roundtrip/raw/65536", kMedian, 1.3,
                true);
        Compare("socket/raw, one-way 32 B", "oneway/socket/32", "oneway/raw/32", kRate, 0.7, false);
        if (const Case* idle = Find("cpu/ours/idle8")) {
            const bool met = idle->error.empty() && idle->cpu_percent && *idle->cpu_percent < 1.0;
            std::printf("  %-42s %-26s (target < 1%%): %s\n", "ours idle, 8 clients",
                        (Number(idle->cpu_percent, "%.3f%%") + " of a CPU").c_str(),
                        met ? "met" : "missed");
            all_compared_met_ = all_compared_met_ && met;
        }
        std::printf(
                "(2 CPUs: this process on one CPU, the service and its daemon on another; "
                "1 CPU: all on one; the machine has %d CPUs)\n",
                cpus_);
    }

    void SetCpus(int cpus) { cpus_ = cpus; }

    // Every target met (and none of its cases failed).
    bool AllTargetsMet() const {
        for (const Case& c : cases_) {
            auto t = TargetOf(c);
            if (t && !t->met) return false;
        }
        return all_compared_met_;
    }

  private:
    enum Measure { kMedian, kLatency /* median and p99 */, kRate };

    // One line: the ratio of case name to case of_name and the target it is
    // held to, by median (and p99 too with kLatency: both must meet it) or
    // by rate. at_most: the ratio must not exceed limit (else reach it).
    void Compare(const std::string& what, const std::string& name, const std::string& of_name,
                 Measure measure, double limit, bool at_most) {
        const Case* c = Find(name);
        const Case* of = Find(of_name);
        const bool both = c != nullptr && of != nullptr && c->error.empty() && of->error.empty();
        std::string shown;
        bool met = both;
        auto part = [&](const char* which, std::optional<double> Case::*field) {
            std::optional<double> ratio;
            if (both && c->*field && of->*field && *(of->*field) > 0) {
                ratio = *(c->*field) / *(of->*field);
            }
            met = met && ratio && (at_most ? *ratio <= limit : *ratio >= limit);
            shown +=
                    (shown.empty() ? "" : ", ") + std::string(which) + " " + Number(ratio, "%.2fx");
        };
        if (measure == kRate) {
            part("rate", &Case::rate);
        } else {
            part("median", &Case::p50);
            if (measure == kLatency) part("p99", &Case::p99);
        }
        all_compared_met_ = all_compared_met_ && met;
        std::printf("  %-42s %-26s (target %s %.2fx): %s\n", what.c_str(), shown.c_str(),
                    at_most ? "<=" : ">=", limit,
                    met    ? "met"
                    : both ? "missed"
                           : "missed (not measured)");
    }

    const Case* Find(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &cases_[it->second];
    }

    const Case* Baseline(const Case& c) const {
        std::string base;
        if (c.peer == "ours" || c.peer == "plain" || c.peer == "socket") {
            base = "raw";
        } else if (c.peer != "raw") {
            base = "ours";
        }
        // What the transport costs against the same runtime on the socket.
        if (c.group == "cpu") base = c.peer == "ours" ? "socket" : "";
        if ((c.group == "twocpu" || c.group == "onecpu") && c.peer != "raw") {
            base = c.peer == "ours" ? "socket" : "ours";
        }
        // The bridge rides gRPC: its round trip against gRPC's own (on its
        // Unix socket; PrintComparisons sets it beside gRPC on TCP loopback
        // too), as is gRPC's own on TCP.
        if ((c.peer == "bridge" || c.peer == "grpc_tcp") && c.group == "roundtrip") base = "grpc";
        if (base.empty()) return nullptr;
        return Find(c.group + "/" + base + "/" + c.parameter);
    }

    // The ratio to the baseline and its name.
    std::optional<std::pair<double, std::string>> Ratio(const Case& c) const {
        const Case* base = Baseline(c);
        if (base == nullptr || !c.error.empty() || !base->error.empty()) return std::nullopt;
        if (c.group == "roundtrip" || c.group == "twocpu" || c.group == "onecpu") {
            if (!c.p50 || !base->p50 || *base->p50 <= 0) return std::nullopt;
            return std::make_pair(*c.p50 / *base->p50, base->peer);
        }
        if (c.group == "cpu") {
            if (c.cpu_ns_per_call && base->cpu_ns_per_call && *base->cpu_ns_per_call > 0) {
                return std::make_pair(*c.cpu_ns_per_call / *base->cpu_ns_per_call, base->peer);
            }
            if (c.cpu_percent && base->cpu_percent && *base->cpu_percent > 0) {
                return std::make_pair(*c.cpu_percent / *base->cpu_percent, base->peer);
            }
            return std::nullopt;
        }
        if (c.group == "oneway" || c.group == "scaling") {
            if (!c.rate || !base->rate || *base->rate <= 0) return std::nullopt;
            return std::make_pair(*c.rate / *base->rate, base->peer);
        }
        return std::nullopt;
    }

    std::optional<Target> TargetOf(const Case& c) const {
        bool failed = !c.error.empty();
        auto ratio = Ratio(c);
        auto at_most = [&](double limit, const char* what) {
            return Target{std::string(what), !failed && ratio && ratio->first <= limit};
        };
        auto at_least = [&](double limit, const char* what) {
            return Target{std::string(what), !failed && ratio && ratio->first >= limit};
        };
        // Shared memory, against the raw socket of the same run.
        if (c.name == "roundtrip/ours/32") {
            const Case* raw = Baseline(c);
            const bool tail = raw != nullptr && c.p99 && raw->p99 && *c.p99 <= 0.2 * *raw->p99;
            return Target{"median <= 0.05x raw, p99 <= 0.2x raw",
                          !failed && ratio && ratio->first <= 0.05 && tail};
        }
        if (c.name == "roundtrip/ours/4096") return at_most(0.1, "median <= 0.1x raw");
        if (c.name == "roundtrip/ours/65536") return at_most(0.5, "median <= 0.5x raw");
        if (c.group == "roundtrip" && c.peer == "ours" && c.parameter == std::to_string(kLargest)) {
            return at_most(0.5, "median <= 0.5x raw");
        }
        if (c.name == "oneway/ours/32") return at_least(4, "msgs/s >= 4x raw");
        if (c.name == "roundtrip/grpc/32") return at_least(50, "gRPC median >= 50x ours");
        if (c.name == "roundtrip/bridge/32" || c.name == "roundtrip/bridge/65536") {
            return at_most(1.5, "median <= 1.5x gRPC");
        }
        if (c.group == "scaling" && c.peer == "ours" &&
            (c.parameter == "threads:4" || c.parameter == "procs:4")) {
            const std::string mode = c.parameter.substr(0, c.parameter.find(':'));
            const Case* one = Find("scaling/ours/" + mode + ":1");
            const bool met = !failed && one != nullptr && one->rate && c.rate &&
                             *c.rate >= 3 * *one->rate;
            return Target{"calls/s >= 3x one client's", met};
        }
        if (c.name == "cpu/ours/idle8") {
            return Target{"< 1% of a CPU", !failed && c.cpu_percent && *c.cpu_percent < 1.0};
        }
        if (c.name == "cpu/ours/every10ms") return at_most(1.2, "CPU per call <= 1.2x socket");
        if (c.name == "onecpu/ours/32") return at_most(0.7, "median <= 0.7x socket");
        // The socket path keeps its own targets.
        if (c.name == "roundtrip/socket/32") return at_most(1.25, "median <= 1.25x raw");
        if (c.name == "roundtrip/socket/65536") return at_most(1.3, "median <= 1.3x raw");
        if (c.name == "oneway/socket/32") return at_least(0.7, "msgs/s >= 0.7x raw");
        if (c.group == "inproc_transact") {
            return Target{"median < 250 ns", !failed && c.p50 && *c.p50 < 250};
        }
        if (c.group == "cached") {
            return Target{"no transaction (answered with the service gone)",
                          !failed && c.survived && *c.survived == 1};
        }
        return std::nullopt;
    }

    std::vector<Case> cases_;
    std::map<std::string, size_t> index_;
    bool all_compared_met_ = true;
    int cpus_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RESULTS.json OUTDIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    // Google Benchmark writes NaN for a ratio of zeros (the spread of a
    // count that is always 0); JSON has no such number.
    static const std::regex not_a_number(R"((:\s*)-?(NaN|nan|Infinity|inf)\b)");
    json results =
            json::parse(std::regex_replace(text.str(), not_a_number, "$1null"), nullptr, false);
    if (results.is_discarded() || !results.contains("benchmarks")) {
        std::fprintf(stderr, "%s: %s is not benchmark output\n", argv[0], argv[1]);
        return 1;
    }
    Report report(results);
    if (results.contains("context")) {
        const auto& context = results["context"];
        std::printf("host %s, %d CPUs, %s\n\n", context.value("host_name", "?").c_str(),
                    context.value("num_cpus", 0), context.value("date", "").c_str());
        report.SetCpus(context.value("num_cpus", 0));
    }
    report.PrintTable();
    report.PrintComparisons();
    if (!report.WritePlot(argv[2])) {
        std::fprintf(stderr, "%s: could not write the plot data into %s\n", argv[0], argv[2]);
        return 1;
    }
    std::printf("%s\n", report.AllTargetsMet() ? "all targets met" : "some targets missed");
    return 0;
}
