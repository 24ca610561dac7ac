/* The process's binder thread pool, which runs incoming transactions. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The most pool threads (besides threads that joined); false once the pool
 * has started. */
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
void ABinderProcess_startThreadPool(void);
/* The calling thread serves incoming transactions until the process ends. */
void ABinderProcess_joinThreadPool(void);

__END_DECLS
