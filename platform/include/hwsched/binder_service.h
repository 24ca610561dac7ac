/* Calls of this platform beside the standard ones of binder_manager.h and
 * binder_process.h: the choice of registry, lookups that say why they
 * failed, the owner of each registered instance, how long a connection
 * waits for a service's answer, a clean stop for a service, and notice of
 * services that come and go.
 *
 * The registry these calls use is the one the standard calls use: the
 * per-user one, or the machine's system registry when HWSCHED_REGISTRY is
 * "system" or the program chose it with AHwschedRegistry_select (see the
 * README, "Running as a system service").
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* Which registry every later registration, lookup and listing of this
 * process uses, for AHwschedRegistry_select. */
enum {
    /* As the environment says: the system registry when HWSCHED_REGISTRY is
     * "system", else the per-user one. The default. */
    AHWSCHED_REGISTRY_FROM_ENVIRONMENT = 0,
    /* The per-user registry (HWSCHED_REGISTRY_DIR, $XDG_RUNTIME_DIR/binder or
     * /tmp/hwsched-binder-UID), whatever HWSCHED_REGISTRY says. */
    AHWSCHED_REGISTRY_USER = 1,
    /* The machine's system registry (/run/hwsched, or
     * HWSCHED_SYSTEM_REGISTRY_DIR), whatever HWSCHED_REGISTRY says. */
    AHWSCHED_REGISTRY_SYSTEM = 2,
};

/* Chooses the registry for this process, in place of HWSCHED_REGISTRY (a
 * program that is always a system service, or always a client of one,
 * needs no variable in its environment). Call it before registering or
 * looking anything up: instances registered before stay where they are.
 * Safe from any thread. STATUS_OK, or STATUS_BAD_VALUE for another value. */
binder_status_t AHwschedRegistry_select(int32_t registry);

/* How long this process waits for a service to answer when it connects to
 * it: the hello of every lookup (AServiceManager_getService and the others,
 * AHwschedService_get) and of each connection it opens for its calls. A
 * service that is stopped or wedged never answers; the lookup then fails
 * with STATUS_TIMED_OUT. 5000 ms unless set; -1 waits for good, for a caller
 * that keeps a deadline of its own (a tool bounded by --timeout). Applies to
 * connections that start after the call; safe from any thread. STATUS_OK, or
 * STATUS_BAD_VALUE for 0 or a negative value other than -1. */
binder_status_t AHwschedProcess_setConnectTimeout(int32_t timeout_ms);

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
binder_status_t AHwschedService_get(const char* instance, int32_t timeout_ms, AIBinder** binder);

/* Called once per registered instance: its name, the serving process (0
 * while only its activation socket is there) and the user it belongs to. */
typedef void (*AHwschedService_OnListed)(const char* instance, int32_t pid, uint32_t owner_uid,
                                         void* context);
binder_status_t AHwschedService_list(AHwschedService_OnListed on_listed, void* context);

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

/* What happened to an instance, for AHwschedService_watch. */
enum {
    AHWSCHED_SERVICE_APPEARED = 1, /* registered (again): it can be looked up */
    AHWSCHED_SERVICE_GONE = 2,     /* withdrawn, or its process died */
};
typedef void (*AHwschedService_OnEvent)(const char* instance, int32_t event, int32_t pid,
                                        void* context);

/* Reports the registry's changes to `on_event`, on the calling thread: first
 * APPEARED for every instance registered now, then each appearance and
 * departure as it happens. Returns STATUS_OK after `timeout_ms` milliseconds
 * (-1: never), or as soon as a call of `on_event` has set *stop (which may be
 * null); another status when the registry cannot be watched. */
binder_status_t AHwschedService_watch(AHwschedService_OnEvent on_event, void* context,
                                      int32_t timeout_ms, bool* stop);

/* The earlier names of the three calls above and of their callback types,
 * kept for this release only: each does what its new name does. */
typedef AHwschedService_OnListed AHwsched_onService;
typedef AHwschedService_OnEvent AHwsched_onServiceEvent;
binder_status_t AHwsched_getService(const char* instance, int32_t timeout_ms, AIBinder** binder)
        __attribute__((deprecated("use AHwschedService_get")));
binder_status_t AHwsched_listServices(AHwsched_onService on_service, void* context)
        __attribute__((deprecated("use AHwschedService_list")));
binder_status_t AHwsched_watchServices(AHwsched_onServiceEvent on_event, void* context,
                                       int32_t timeout_ms, bool* stop)
        __attribute__((deprecated("use AHwschedService_watch")));

__END_DECLS
