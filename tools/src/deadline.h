/*
 * --timeout DURATION, and the bound it puts on a subcommand: the tool never
 * waits for good on a service that does not answer.
 *
 * The bound is the whole command's, from its start: lookups, connections
 * and calls alike wait on the platform with no bound of their own while a
 * watchdog lives. A call into the platform cannot be interrupted, so the
 * bound is kept by a watchdog thread: when it passes, the watchdog says what the command was
 * waiting for and ends the process with kExitTimedOut. Nothing is left to
 * clean up (the tool holds no registration while it calls), and a clean exit
 * would wait on the very thread that is stuck.
 */
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hwsched::cli {

/* What a command waits for unless told otherwise. */
constexpr std::chrono::milliseconds kDefaultTimeout{10000};
/* The largest bound taken: a day is far beyond any wait a script means. */
constexpr std::chrono::milliseconds kMaxTimeout{24 * 3600 * 1000};

/* "10s", "250ms", "1.5s", "2m", "1h", or a bare number of seconds; more than
 * 0 and at most kMaxTimeout. Nothing for anything else. */
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text);
/* "10 s", "250 ms", "1.5 s". */
std::string formatDuration(std::chrono::milliseconds duration);

/* Adds --timeout DURATION to a subcommand, with `fallback` when it is not
 * given. `help` says what the bound does; by default, that the command gives
 * up and exits with kExitTimedOut. */
void addTimeoutOption(CLI::App& command, std::chrono::milliseconds* timeout,
                      const std::string& help = {},
                      std::chrono::milliseconds fallback = kDefaultTimeout);

class Watchdog {
  public:
    /* Starts the bound now. `command` names the subcommand in its message.
     * `on_expiry`, when given, runs on the watchdog's thread once the bound
     * has passed, before the process ends: what the command started and
     * must not leave behind (a child, a temporary directory) goes there. */
    Watchdog(std::string command, std::chrono::milliseconds bound,
             std::function<void()> on_expiry = {});
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    /* Stops the watchdog; the bound no longer applies. */
    ~Watchdog();

    /* What the command waits for from now on, for the message should the
     * bound pass: "hwsched call: timed out after 10 s " + what. */
    void waitingFor(std::string what);
    /* The time left before the bound passes (never below zero). */
    std::chrono::milliseconds left() const;

  private:
    void watch();

    const std::string command_;
    const std::chrono::milliseconds bound_;
    const std::chrono::steady_clock::time_point deadline_;
    const std::function<void()> on_expiry_;
    mutable std::mutex mutex_;  // what_, stopped_
    std::condition_variable stop_;
    std::string what_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace hwsched::cli
