// A thread that runs on its own and ends with its work, started without
// exceptions: a failure to start is a status for the caller.
#pragma once

#include <android/binder_status.h>

#include <functional>

namespace hwsched::os {

// Runs body on a new detached thread. STATUS_OK, or the reason it could not
// start (body then does not run).
[[nodiscard]] binder_status_t startDetached(std::function<void()> body);

}  // namespace hwsched::os
