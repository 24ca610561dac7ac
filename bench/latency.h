/*
 * Per-call latency samples of one benchmark run, reported as the counters
 * that the report reads: p50_ns and p99_ns, and calls_per_s over the run's
 * real time.
 *
 * Cheap calls are timed in batches (the clock costs about as much as the
 * call), so each sample is the mean of one batch; cross-process calls are
 * timed one by one.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace hwsched::bench {

// Ends the case with an error and marks the whole run failed, so that the
// suite exits non-zero (Google Benchmark itself exits 0 after errors).
void Fail(benchmark::State& state, const char* message);
// True once any case failed.
bool AnyCaseFailed();

// Samples kept per run: enough for a steady p99, small enough to reserve up
// front, so that the sampler itself allocates nothing while it times.
inline constexpr size_t kMaxSamples = 1 << 20;

inline uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
}

class LatencySamples {
  public:
    explicit LatencySamples(size_t expected) { samples_.reserve(std::min(expected, kMaxSamples)); }

    void Add(uint64_t ns) {
        if (samples_.size() < samples_.capacity()) samples_.push_back(ns);
    }

    // Sets p50_ns and p99_ns (and calls_per_s when rate is true) on state.
    void Report(benchmark::State& state, bool rate = true) {
        if (samples_.empty()) return;
        state.counters["p50_ns"] = Percentile(0.50);
        state.counters["p99_ns"] = Percentile(0.99);
        if (rate) {
            state.counters["calls_per_s"] = benchmark::Counter(
                    static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        }
    }

  private:
    double Percentile(double q) {
        size_t k = static_cast<size_t>(q * static_cast<double>(samples_.size() - 1));
        std::nth_element(samples_.begin(), samples_.begin() + static_cast<long>(k), samples_.end());
        return static_cast<double>(samples_[k]);
    }

    std::vector<uint64_t> samples_;
};

// Times fn() once per iteration.
template <typename Fn>
void TimeEachCall(benchmark::State& state, Fn&& fn) {
    LatencySamples samples(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        uint64_t start = NowNs();
        if (!fn()) {
            Fail(state, "call failed");
            break;
        }
        samples.Add(NowNs() - start);
    }
    samples.Report(state);
}

// Times fn() in batches of kBatch calls; each sample is one batch's mean.
template <size_t kBatch = 64, typename Fn>
void TimeInBatches(benchmark::State& state, Fn&& fn) {
    LatencySamples samples(static_cast<size_t>(state.max_iterations) / kBatch + 1);
    while (state.KeepRunningBatch(kBatch)) {
        uint64_t start = NowNs();
        for (size_t i = 0; i < kBatch; ++i) {
            if (!fn()) {
                Fail(state, "call failed");
                return;
            }
        }
        samples.Add((NowNs() - start) / kBatch);
    }
    samples.Report(state, false);
}

}  // namespace hwsched::bench
