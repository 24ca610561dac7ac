/* A process's stats report (hwsched/binder_diagnostics.h) in the OpenMetrics
 * text format, for the monitoring systems that scrape it: transactions by
 * direction, interface and method, one-way calls and failures as counters,
 * the latency histogram with its buckets, and the one-way queues, peers and
 * monitor watchers as gauges. The report came from another process: fields
 * that are missing read as zero. */
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace hwsched::cli {

/* The exposition, ending with "# EOF". */
std::string openMetricsText(const nlohmann::json& report);

}  // namespace hwsched::cli
