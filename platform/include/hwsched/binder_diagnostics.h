/* What a process's binder runtime says about itself, and the calls that ask
 * for it. These are calls of hwsched's runtime, not among the platform's
 * standard calls; `hwsched stats` and `hwsched monitor` are built on them.
 *
 * Any process that serves an instance, or has a thread pool, answers them
 * from its runtime, with no help from its own code, but only to a process of
 * the same user or to root (the kernel's record of the connecting process,
 * not anything it says). Others get STATUS_PERMISSION_DENIED.
 *
 * A target is named by an instance it serves or, with instance NULL, by its
 * pid: the pid's registered instances are tried, then the listeners for
 * calls in the registry directory. STATUS_NAME_NOT_FOUND when neither finds
 * it. Every call here may be made from any thread. */
#pragma once

#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>
#include <sys/types.h>

__BEGIN_DECLS

/* Turns the monitor on or off for this process: while on, processes of the
 * same user (or root) may watch its transactions with
 * AHwschedMonitor_open(). On by default, unless the environment has
 * HWSCHED_MONITOR=0 when it is first needed; turning it off ends every
 * watcher. With nobody watching, the cost on each transaction is one atomic
 * read; a watcher that reads too slowly loses events (it is told how many),
 * and never slows the process down. */
void AHwschedMonitor_enable(bool enabled);

/* The target's report, a JSON object: its pid, uid, its peers and their
 * connections (with the transport of each), transactions served ("in") and
 * called ("out") by code and by interface ("by_interface": each
 * interface's methods in numeric order of code, named where its description
 * names them), failures by status and a latency histogram
 * ("latency", with "latency_total_ns"; it times one transaction in
 * "latency_sampled_one_in" of each thread, the first included, and every
 * one while the monitor is watched), one-way queues, references it gave and holds, its monitor,
 * and "interfaces": the description of each interface counted.
 *
 * Waits at most timeout_ms for the answer (negative: no bound; then
 * STATUS_TIMED_OUT). On STATUS_OK, *report is a NUL-terminated string that
 * the caller owns and frees with AHwschedStats_free(); otherwise it is left
 * alone. STATUS_DEAD_OBJECT when the target ended the connection without an
 * answer, STATUS_WOULD_BLOCK when it answers too many such requests at
 * once, STATUS_BAD_VALUE for an answer that breaks the protocol. */
binder_status_t AHwschedStats_query(const char* instance, pid_t pid, int32_t timeout_ms,
                                    char** report);

/* Frees a report of AHwschedStats_query(); NULL does nothing. */
void AHwschedStats_free(char* report);

/* Starts watching the target's transactions. On STATUS_OK, *fd is a socket
 * that the caller owns and closes to stop watching; it carries one JSON
 * object per line, per transaction that the target served or called:
 *   {"time_ns", "direction" ("in" or "out"), "caller_uid", "caller_pid",
 *    "peer_pid", "peer_uid", "tid" (the thread here that ran or called it),
 *    "descriptor", "code", "flags", "request_size", "reply_size",
 *    "duration_ns", "status"}
 * with "exception" (and "error_code" when it has one) where the reply
 * starts with a status header: the exception the caller saw. Where the
 * class's description (hwsched/binder_description.h) names the method:
 * "method", "arguments" and, for a two-way call that returned,
 * "results" or the header's "message", decoded from the first 256 bytes of
 * each parcel ("arguments_end" or "results_end": "cut" where those bytes
 * end first, "malformed" where they do not decode); otherwise those bytes
 * as hex in "request_data" and "reply_data".
 * Or {"dropped": N} for N events lost before the next line because the
 * reader fell behind. It ends when the target ends, or turns monitoring off.
 * STATUS_INVALID_OPERATION when monitoring is off in the target, and
 * STATUS_WOULD_BLOCK when it has as many watchers as it takes. Waits at most
 * timeout_ms for the answer, as above. */
binder_status_t AHwschedMonitor_open(const char* instance, pid_t pid, int32_t timeout_ms, int* fd);

__END_DECLS
