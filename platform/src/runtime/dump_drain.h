/*
 * A dump whose reader cannot hold the thread that runs it. The service's
 * dump callback writes into a pipe that the runtime makes; a thread of the
 * drain forwards what comes out of it to the reader's descriptor with
 * writes that never wait. Output ahead of the reader waits in memory up to
 * kMaxDumpBufferedBytes (past it the callback waits for the reader); a
 * reader that takes nothing for kDumpStallTimeout, or fails, loses the rest
 * of its dump: the drain reads on and drops it, so the callback ends.
 *
 * Why a thread of its own rather than the event loop: writes to a pipe or a
 * terminal that another process shares cannot be made non-blocking for one
 * write, so a writer may still meet a full pipe in a rare race; that must
 * not be the loop's thread. Dumps are rare, and each thread ends with its
 * dump.
 */
#pragma once

#include <android/binder_status.h>

#include <functional>

#include "os/unique_fd.h"

namespace hwsched::runtime {

// Runs callback(fd) on this thread with fd the pipe's writing end, then
// returns; `finish` is called once on the drain's thread when the output is
// forwarded or given up, with the callback's status, or why the reader lost
// its dump (a write error such as -EPIPE, or STATUS_TIMED_OUT). When the
// drain cannot start, the callback does not run and `finish` is called here
// with the reason.
void runDump(os::UniqueFd reader, const std::function<binder_status_t(int fd)>& callback,
             std::function<void(binder_status_t)> finish);

}  // namespace hwsched::runtime
