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
#include <optional>

#include "runtime/stats.h"
#include "transport/channel.h"

namespace hwsched::runtime {

class Proxy;

using ObserverClock = std::chrono::steady_clock;

// When a transaction starts: the clock, read on one transaction in
// kLatencySampleEvery of each thread and direction, and on every one while somebody
// watches the monitor (its events carry each duration); empty otherwise, and
// the transaction is counted without a duration. Two clock reads cost more
// than the rest of the counting together.
std::optional<ObserverClock::time_point> transactionStart(Direction direction);

// A transaction that `caller` sent and this process served on `target`.
void observeServed(const PeerCredentials& caller, const AIBinder& target, uint32_t code,
                   uint32_t flags, const AParcel& request, const AParcel& reply,
                   std::optional<ObserverClock::time_point> started, binder_status_t status);

// A transaction this process called on the remote object `proxy`; reply is
// null for a one-way call.
void observeCalled(const Proxy& proxy, uint32_t code, uint32_t flags, const AParcel& request,
                   const AParcel* reply, std::optional<ObserverClock::time_point> started,
                   binder_status_t status);

}  // namespace hwsched::runtime
