/*
 * The service registry: local binders registered under instance names, found
 * by clients of other processes as proxies.
 *
 * Instance names are like "package.IInterface/default": 1 to 255 bytes of
 * letters, digits and "._-/", with no "." or ".." component, no empty
 * component and no leading "/". Other names are refused with
 * EX_ILLEGAL_ARGUMENT (or null for the lookups).
 *
 * Threading: every call here is safe from any thread; the lookups that wait
 * block only the calling thread. Names are read during the call only.
 */
#pragma once

#include <stdint.h>
#include <sys/cdefs.h>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

__BEGIN_DECLS

/* Registers a local binder under instance, and lets peers connect to this
 * process. EX_ILLEGAL_STATE when a live process holds the name; a name left
 * behind by a dead process is taken over. The registry keeps its own strong
 * reference until AServiceManager_removeService or the end of the process;
 * the caller keeps its own. Serving its two-way calls needs a thread pool
 * (binder_process.h). */
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);
/* Answers without waiting for a registration: the service with one strong
 * reference for the caller, or null when it is not registered or not alive.
 * A registered process that does not answer (stopped, wedged) is waited for
 * a few seconds at most.
 *
 * The three lookups set errno when they return null: ENOENT when no live
 * service is registered under the name; ETIMEDOUT when it is registered but
 * its process did not answer within those seconds; EWOULDBLOCK (EAGAIN) when the
 * service is busy and refused the connection (it holds as many as it takes,
 * or is out of descriptors), so that trying later may succeed; EMFILE or
 * ENFILE when this process is out of descriptors; EINVAL for an ill-formed
 * name; another errno for other failures. */
AIBinder* AServiceManager_checkService(const char* instance);
/* Waits a few seconds at most for the service to be registered. */
AIBinder* AServiceManager_getService(const char* instance);
/* Waits until the service is registered. */
AIBinder* AServiceManager_waitForService(const char* instance);

/* Withdraws a registration that this process made, and drops the registry's
 * reference; clients that hold a proxy already keep it. */
binder_exception_t AServiceManager_removeService(const char* instance);

/* Calls onInstance once for each registered instance whose serving process is
 * alive, with that process's pid, on the calling thread and with no lock of
 * the platform held (it may call the platform). The instance string is valid
 * only during the call. */
typedef void (*AServiceManager_onInstance)(const char* instance, int32_t pid, void* context);
binder_status_t AServiceManager_listServices(AServiceManager_onInstance onInstance, void* context);

__END_DECLS
