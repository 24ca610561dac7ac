/* The process's binder thread pool: threads that run the transactions that
 * other processes send to this process's objects.
 *
 * A process without a pool (neither started nor joined) still receives:
 *   - the calls that a peer makes back into it while one of its threads waits
 *     for the reply to a two-way call: the waiting thread runs them;
 *   - one-way transactions on its objects, at any time: the runtime's own
 *     thread runs them, one at a time.
 * What needs a pool is a two-way transaction that a peer starts on its own
 * (a callback kept and called later, or called from a thread of the peer
 * that serves no call of this process): without one it fails at once in the
 * peer with STATUS_INVALID_OPERATION (with STATUS_DEAD_OBJECT once the
 * process is gone, whether it had a pool or not). A service, and a client whose
 * callbacks are called that way, starts the pool or joins it.
 *
 * Threading: every call here is safe from any thread. The pool's threads
 * live until the process ends. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The most pool threads (besides threads that joined); false once the pool
 * has started, or for more than the runtime's limit (64). Without a call the
 * pool has 4 threads. */
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
/* Starts the pool's threads, and lets peers connect to this process for
 * calls; returns at once. A second call does nothing. */
void ABinderProcess_startThreadPool(void);
/* The calling thread serves incoming transactions, beside the pool's own
 * threads (started or not), until the process ends. */
void ABinderProcess_joinThreadPool(void);

__END_DECLS
