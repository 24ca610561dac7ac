/*
 * What the transaction path tells the diagnostics: each transaction served
 * here or called from here, once it has ended, goes to the counters
 * (runtime/stats.h) and, when somebody watches, to the monitor
 * (runtime/monitor.h).
 *
 * Threading: called on the thread that ran the transaction.
 */
#pragma once

#include <android/binder_ibinder.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/channel.h"

namespace hwsched::runtime {

class Proxy;

using ObserverClock = std::chrono::steady_clock;

// A transaction that `caller` sent and this process served on `target`.
void observeServed(const PeerCredentials& caller, const AIBinder& target, uint32_t code,
                   uint32_t flags, size_t request_size, size_t reply_size,
                   ObserverClock::time_point started, binder_status_t status);

// A transaction this process called on the remote object `proxy`.
void observeCalled(const Proxy& proxy, uint32_t code, uint32_t flags, size_t request_size,
                   size_t reply_size, ObserverClock::time_point started, binder_status_t status);

}  // namespace hwsched::runtime
