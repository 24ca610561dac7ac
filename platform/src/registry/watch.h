// Telling a client as instances of a registry appear, go and come back.
//
// The directory's file-system events say when to look; a look lists the live
// instances and compares them with the last list. A process that dies leaves
// its files, and the kernel's events for its last close can come a moment
// before its lock or its process is gone, so the list is also looked at
// again every kWatchRecheck while nothing else happens: a death shows within
// that bound.
#pragma once

#include <chrono>
#include <functional>

#include "os/result.h"
#include "registry/registry.h"

namespace hwsched::registry {

inline constexpr std::chrono::milliseconds kWatchRecheck{200};

enum class ServiceEvent { kAppeared, kGone };

// Returns true to stop watching.
using ServiceEventHandler = std::function<bool(ServiceEvent event, const ServiceEntry& entry)>;

// Reports every instance live now as appeared, then each change, until the
// handler asks to stop (STATUS_OK) or `timeout` passes (STATUS_OK;
// os::kWaitForever: no bound). An instance served by a new process is
// reported gone and appeared again.
[[nodiscard]] binder_status_t watchRegistry(const Registry& registry, const ServiceEventHandler& handler,
                                            std::chrono::milliseconds timeout);

}  // namespace hwsched::registry
