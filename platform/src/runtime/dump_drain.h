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

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "os/unique_fd.h"

namespace hwsched::runtime {

// The dumps in flight, from their request until their drain has ended: each
// holds a thread and up to kMaxDumpBufferedBytes for as long as its reader
// takes (kDumpStallTimeout when it takes nothing), after its callback has
// returned and its peer may ask for the next. So at most kMaxDumpsInFlight
// at once, and kMaxDumpsPerProcess of one process (as the kernel names it
// on the connection, Peer::process(), however many peers it appears as).
//
// Threading: any thread.
class DumpSlots {
  public:
    // A slot for a dump asked by `process`, held until its last copy goes;
    // null when there is none.
    std::shared_ptr<void> take(uint64_t process);

  private:
    void give(uint64_t process);

    std::mutex mutex_;
    uint32_t taken_ = 0;
    std::unordered_map<uint64_t, uint32_t> per_process_;
};

// Runs callback(fd) on this thread with fd the pipe's writing end, then
// returns; `finish` is called once on the drain's thread when the output is
// forwarded or given up, with the callback's status, or why the reader lost
// its dump (a write error such as -EPIPE, or STATUS_TIMED_OUT). When the
// drain cannot start, the callback does not run and `finish` is called here
// with the reason.
void runDump(os::UniqueFd reader, const std::function<binder_status_t(int fd)>& callback,
             std::function<void(binder_status_t)> finish);

}  // namespace hwsched::runtime
