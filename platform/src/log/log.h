// The platform's log: every line the libraries write goes through here, so
// each has the one prefix and a priority, and an application can take the
// lines (hwsched/log.h says how, with threading and lifetime).
//
//     log::write(log::Priority::kError, "cannot create registry directory %s: %s", path, why);
//
// A message is one line: no newline of its own, none added by the caller.
#pragma once

#include <hwsched/log.h>

#include <cstddef>

namespace hwsched::log {

enum class Priority : int {
    kCritical = AHWSCHED_LOG_CRITICAL,
    kError = AHWSCHED_LOG_ERROR,
    kWarning = AHWSCHED_LOG_WARNING,
    kInfo = AHWSCHED_LOG_INFO,
    kDebug = AHWSCHED_LOG_DEBUG,
};

// The prefix of every line on standard error.
inline constexpr char kPrefix[] = "hwsched: ";
// Bounds a line, so that a line is made on the stack with no allocation (it
// is written on abort paths too), and a message built from a peer's or the
// environment's bytes cannot make a line without end.
inline constexpr size_t kMaxMessage = AHWSCHED_LOG_MAX_MESSAGE;

// Formats the message and hands it to the application's callback, or
// writes it to standard error as one write. Safe from any thread.
void write(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The longest line on standard error: the message and what goes around it.
inline constexpr size_t kMaxLine = kMaxMessage + 32;

// Puts into `out` (kMaxLine bytes) the line that goes to standard error for
// `message` (at most kMaxMessage bytes): with the journal's "<N>" in front
// when `journal` is true, with the priority's word otherwise, and a newline
// at the end. Returns its length. For the writer and its tests.
size_t stderrLine(Priority priority, const char* message, bool journal, char* out);

// Whether standard error is the journal's stream: JOURNAL_STREAM holds
// "DEVICE:INODE" of the descriptor that systemd connected to it, and a
// redirected standard error no longer matches.
bool stderrIsJournal();

}  // namespace hwsched::log
