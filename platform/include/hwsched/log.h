/* The platform's log, and how an application takes its lines. A call of
 * hwsched's platform, not among the standard binder calls.
 *
 * The platform writes a line when something goes wrong that its callers'
 * statuses cannot say in full: a registry directory that is refused and
 * why, a process that cannot listen for calls, a broken invariant just
 * before the process aborts. Each line has a priority, numbered as syslog
 * and the journal number them.
 *
 * By default a line goes to standard error, as "hwsched: PRIORITY: MESSAGE"
 * (e.g. "hwsched: error: refusing registry directory ..."), or as
 * "<N>hwsched: MESSAGE" when standard error is the journal (JOURNAL_STREAM
 * names its device and inode, as systemd sets it), so that the journal
 * records the priority. Control characters in a message are written as '?',
 * so a message can never make a line of its own; a message longer than
 * AHWSCHED_LOG_MAX_MESSAGE bytes is cut there.
 */
#pragma once

#include <android/binder_status.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* Priorities, as syslog(3) numbers them. */
enum {
    AHWSCHED_LOG_CRITICAL = 2, /* the process aborts next */
    AHWSCHED_LOG_ERROR = 3,    /* something failed; a call returns a failed status */
    AHWSCHED_LOG_WARNING = 4,  /* something is amiss; the call goes on */
    AHWSCHED_LOG_INFO = 6,
    AHWSCHED_LOG_DEBUG = 7,
};

/* The longest message a line carries, in bytes; a longer one is cut. */
#define AHWSCHED_LOG_MAX_MESSAGE 1024

/* Takes one line: its priority, and the message without prefix or newline
 * (NUL-terminated, valid only during the call; the callback copies what it
 * keeps). `cookie` is the one given to AHwschedLog_setCallback.
 *
 * Threading: it runs on the thread that writes the line, which may be any
 * thread of the process (a thread that calls the platform, or one of the
 * platform's pool threads while it serves a transaction), and on several
 * threads at once; it must be safe for that and should return quickly. A
 * line that the platform writes while a callback runs on the same thread
 * (the callback called the platform) goes to standard error instead. */
typedef void (*AHwschedLog_Callback)(int priority, const char* message, void* cookie);

/* Sends every later line to `callback` with `cookie`, or, with a null
 * callback, back to standard error. Safe from any thread.
 *
 * Lifetime: the platform does not own `cookie`; it holds it until the next
 * AHwschedLog_setCallback. When this call returns, no thread is still in the
 * callback it replaced (it waits for calls in progress), so that callback's
 * cookie may be freed then. For the same reason it cannot be called from
 * inside a log callback: there it changes nothing and returns
 * STATUS_INVALID_OPERATION. Otherwise it returns STATUS_OK. */
binder_status_t AHwschedLog_setCallback(AHwschedLog_Callback callback, void* cookie);

__END_DECLS
