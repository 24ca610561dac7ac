/*
 * Standard output as the tool's answer: an answer that could not be written
 * (a full disk, a closed descriptor, a reader that went away) is a failure,
 * reported with its errno, never a silent success.
 */
#pragma once

#include <string>

namespace hwsched::cli {

/* Run first in main, before anything opens a descriptor. A standard
 * descriptor that the tool was started without is opened on /dev/null, so
 * that no socket of the platform's can take its number and receive the
 * tool's output; standard output is opened read-only, so that writing the
 * answer still fails (EBADF) as it would have. SIGPIPE is ignored: a reader
 * that went away fails the write with EPIPE, which is then reported. */
void prepareStandardStreams();

/* Flushes standard output. When anything written to it since the start
 * failed, prints "hwsched COMMAND: cannot write to standard output: ..." on
 * stderr and returns kExitFailure (or `code`, when that is already a
 * failure); otherwise returns `code`. */
[[nodiscard]] int finishOutput(const std::string& command, int code);

/* Says that a thread of the command may still be inside the platform,
 * waiting on a service that did not answer in time. main() then ends the
 * process with _exit once the answer is out: a normal exit would run the
 * platform's exit handlers, which may need the lock that thread holds. */
void leaveThreadsRunning();
bool threadsLeftRunning();

}  // namespace hwsched::cli
