/*
 * A bound on each case as a whole. Every wait of the suite has its own
 * bound, but a call into a peer that never answers cannot be bounded from
 * outside it; the watchdog ends the run, naming the case, when one runs for
 * longer than kCaseLimit. Peer processes die with the run.
 */
#pragma once

#include <chrono>
#include <string>

namespace hwsched::bench {

// Far above what any case takes (a few seconds at most, under load).
inline constexpr std::chrono::seconds kCaseLimit{90};

// Starts the watchdog thread; it runs until the process exits.
void StartWatchdog();

// Marks a case as running for as long as it lives.
class CaseWatch {
  public:
    explicit CaseWatch(const std::string& name);
    ~CaseWatch();
    CaseWatch(const CaseWatch&) = delete;
    CaseWatch& operator=(const CaseWatch&) = delete;
};

}  // namespace hwsched::bench
