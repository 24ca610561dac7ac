/* Calls of this platform beside the standard ones of binder_manager.h and
 * binder_process.h: lookups that say why they failed, the owner of each
 * registered instance, a clean stop for a service, and notice of services
 * that come and go.
 *
 * The registry these calls use is the one the standard calls use: the
 * per-user one, or the machine's system registry when HWSCHED_REGISTRY is
 * "system" (see the README, "Running as a system service").
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* Looks `instance` up, waiting up to `timeout_ms` milliseconds for it to be
 * registered (0: not at all; -1: for good). On STATUS_OK *binder holds one
 * strong reference to it. Otherwise *binder is null and the status says why:
 *   STATUS_NAME_NOT_FOUND      nothing serves it (within the wait)
 *   STATUS_PERMISSION_DENIED   the service refused this process (its policy
 *                              does not allow this user), or the process
 *                              that answers is not the one the registry says
 *                              owns the instance
 *   STATUS_BAD_VALUE           an ill-formed name
 *   other                      the registry or the connection failed */
binder_status_t AHwsched_getService(const char* instance, int32_t timeout_ms, AIBinder** binder);

/* Called once per registered instance: its name, the serving process (0
 * while only its activation socket is there) and the user it belongs to. */
typedef void (*AHwsched_onService)(const char* instance, int32_t pid, uint32_t owner_uid,
                                   void* context);
binder_status_t AHwsched_listServices(AHwsched_onService on_service, void* context);

/* Stops this process's serving: withdraws every instance it registered,
 * tells the service manager that it is stopping (STOPPING=1 on
 * NOTIFY_SOCKET, when there is one), and makes every
 * ABinderProcess_joinThreadPool return, now and later, so that a service's
 * main can end normally. Safe from any thread; not from a signal handler. */
void AHwschedProcess_stop(void);

/* Opt-in: SIGTERM and SIGINT make the process call AHwschedProcess_stop (on
 * a thread of the platform's, not in a handler). Call before any thread is
 * started, as it blocks both signals in the calling thread, whose mask new
 * threads inherit. False when the signals cannot be taken. */
bool AHwschedProcess_stopOnSignals(void);

/* What happened to an instance, for AHwsched_watchServices. */
enum {
    AHWSCHED_SERVICE_APPEARED = 1, /* registered (again): it can be looked up */
    AHWSCHED_SERVICE_GONE = 2,     /* withdrawn, or its process died */
};
typedef void (*AHwsched_onServiceEvent)(const char* instance, int32_t event, int32_t pid,
                                        void* context);

/* Reports the registry's changes to `on_event`, on the calling thread: first
 * APPEARED for every instance registered now, then each appearance and
 * departure as it happens. Returns STATUS_OK after `timeout_ms` milliseconds
 * (-1: never), or as soon as a call of `on_event` has set *stop (which may be
 * null); another status when the registry cannot be watched. */
binder_status_t AHwsched_watchServices(AHwsched_onServiceEvent on_event, void* context,
                                       int32_t timeout_ms, bool* stop);

__END_DECLS
