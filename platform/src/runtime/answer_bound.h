// How long this process waits for a peer's answer to its hello: the
// platform's kHelloReplyTimeout unless the application chose another bound
// (AHwschedProcess_setConnectTimeout in hwsched/binder_service.h), such as
// a tool that keeps its own deadline for a whole command and must not have
// a lookup give up before it.
//
// Threads: safe from any thread; a change applies to hellos that start
// after it.
#pragma once

#include <chrono>

namespace hwsched::runtime {

// The bound for a hello that starts now; os::kWaitForever for none.
std::chrono::milliseconds helloAnswerBound();
// `bound` from now on; os::kWaitForever for none.
void setHelloAnswerBound(std::chrono::milliseconds bound);

}  // namespace hwsched::runtime
