/*
 * Heap allocations of this process, counted by the malloc family that the
 * benchmark executable defines over the C library's own allocator. operator
 * new reaches malloc, so C++ allocations are counted too.
 *
 * Counting is off until enabled, so that the atomic increment stays out of
 * the cases that do not report allocations.
 */
#pragma once

#include <cstdint>

namespace hwsched::bench {

void EnableAllocationCounting(bool enabled);
// Allocations (malloc, calloc, realloc, aligned forms) since the process
// started counting, from every thread.
uint64_t AllocationCount();

}  // namespace hwsched::bench
