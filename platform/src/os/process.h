// What the kernel says of a process by its pid (from /proc).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "os/result.h"

namespace hwsched::os {

// When process `pid` started, in clock ticks since boot (field 22 of
// /proc/PID/stat). A pid is reused once its process is gone; the pid and
// this together name one process for as long as the machine runs. -ESRCH
// when no such process is there, STATUS_BAD_VALUE when the file does not
// read as the kernel writes it.
[[nodiscard]] Result<uint64_t> processStartTime(pid_t pid);

// A process's key: its pid and start time packed into 64 bits, what the
// runtime knows a peer by (runtime/peers/identity.h says why). 0 (no
// process) when either does not fit: pids below 2^22 (the kernel's most),
// start times below 2^42 ticks (over a thousand years at 100 a second).
uint64_t processKey(pid_t pid, uint64_t start_time);

// The key of the process that has `pid` now, with the reason when there is
// none (-ESRCH: gone; -EMFILE: out of descriptors to read it with).
[[nodiscard]] Result<uint64_t> readProcessKey(pid_t pid);
// The same, 0 when there is none.
uint64_t processKeyOf(pid_t pid);

// The pid in a key.
pid_t pidOfKey(uint64_t key);

}  // namespace hwsched::os
