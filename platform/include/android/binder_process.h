/* The process's binder thread pool, which runs incoming transactions.
 *
 * A process that only makes calls needs no pool: while a thread waits for
 * the reply to a call, it also runs the calls that the other side makes back
 * into this process. Calls that peers make on their own (a callback kept and
 * called later) need a pool, or a thread that joined it. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The most pool threads (besides threads that joined); false once the pool
 * has started, or for more than the runtime's limit (64). Without a call the
 * pool has 4 threads. */
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
void ABinderProcess_startThreadPool(void);
/* The calling thread serves incoming transactions until the process ends. */
void ABinderProcess_joinThreadPool(void);

__END_DECLS
