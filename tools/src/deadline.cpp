#include "deadline.h"

#include "subcommands.h"

#include <hwsched/binder_service.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace hwsched::cli {

using std::chrono::milliseconds;

std::optional<milliseconds> parseDuration(const std::string& text) {
    struct Unit {
        const char* suffix;
        double millis;
    };
    // Longest suffix first: "ms" before "s" and "m".
    constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
    std::string number = text;
    double scale = 1000;  // a bare number is seconds
    for (const Unit& unit : kUnits) {
        const std::string suffix = unit.suffix;
        // The strict size test leaves at least one character for the number. "500ms" matches "ms"
        // first and becomes "500" at scale 1.
        if (number.size() > suffix.size() &&
            number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
            number.resize(number.size() - suffix.size());
            scale = unit.millis;
            break;
        }
    }
    // strtod would also take signs, exponents, hex, "inf" and "nan", so only digits and dots get
    // through. "1.2.3" passes here, but strtod stops at the second dot and the end check refuses
    // it.
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(value)) return std::nullopt;
    // Rounded up, so "0.2ms" gives 1 ms, not 0. The range is tested before the cast, which is
    // undefined for a double the integer cannot hold.
    const double millis = std::ceil(value * scale);
    if (millis <= 0 || millis > static_cast<double>(kMaxTimeout.count())) return std::nullopt;
    return milliseconds(static_cast<milliseconds::rep>(millis));
}

std::string formatDuration(milliseconds duration) {
    const auto ms = duration.count();
    if (ms < 1000) return std::to_string(ms) + " ms";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms) / 1000);
    return text;
}

void addTimeoutOption(CLI::App& command, milliseconds* timeout, const std::string& help,
                      milliseconds fallback) {
    *timeout = fallback;
    command.add_option_function<std::string>(
                   "--timeout",
                   [timeout](const std::string& text) {
                       const std::optional<milliseconds> parsed = parseDuration(text);
                       if (!parsed) {
                           throw CLI::ValidationError(
                                   "--timeout", "'" + text +
                                                        "' is not a duration such as 10s, 500ms, "
                                                        "2m (more than 0, at most 24h)");
                       }
                       *timeout = *parsed;
                   },
                   help.empty() ? "Give up after DURATION (10s, 500ms, 2m...) and exit with "
                                  "status 4"
                                : help)
            ->type_name("DURATION")
            ->default_str(std::to_string(fallback.count() / 1000) + "s");
}

Watchdog::Watchdog(std::string command, milliseconds bound, std::function<void()> on_expiry)
    : command_(std::move(command)),
      bound_(bound),
      deadline_(std::chrono::steady_clock::now() + bound),
      on_expiry_(std::move(on_expiry)),
      thread_([this] { watch(); }) {
    // The bound is the whole command's, lookups included: the platform's
    // own bound on a service's answer (a few seconds) would end a longer
    // one early, and cut a shorter one with other words.
    (void)AHwschedProcess_setConnectTimeout(-1);
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    stop_.notify_all();
    // The mutex is free again by now, as watch() needs it to wake. If the bound has already
    // passed, this join lasts until _exit ends the process.
    thread_.join();
}

void Watchdog::waitingFor(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = std::move(what);
}

milliseconds Watchdog::left() const {
    const auto left =
            std::chrono::ceil<milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(0));
}

void Watchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // True means stopped, false that the deadline passed; the predicate absorbs spurious wakeups.
    if (stop_.wait_until(lock, deadline_, [this] { return stopped_; })) return;
    const std::string message = "hwsched " + command_ + ": timed out after " +
                                formatDuration(bound_) + (what_.empty() ? "" : " ") + what_ +
                                "\n";
    // The message is complete, so the lock is not held while on_expiry_ runs code of the
    // command's.
    lock.unlock();
    if (on_expiry_) on_expiry_();
    // Straight to the descriptor: the main thread may hold the streams.
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(kExitTimedOut);
}

}  // namespace hwsched::cli
