// Call connections served by the thread pool (runtime/incoming/pool_calls.cc):
// a peer's calls into this process, each read and handled by whichever pool
// thread its readiness reaches.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/peer.h"
#include "transport/connection.h"

namespace hwsched::runtime {

// One call connection the pool serves. The pool knows it by its address.
struct IncomingCall {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Peer> peer;
    // Held while the connection is armed, and taken once by the thread
    // that gets its next event: the hand-over through epoll is then
    // ordered for every observer, the thread sanitizer included, even
    // when the event fires before the arming thread has left epoll_ctl.
    std::mutex handoff;
    // Its blocking reads end at kKeptConnectionWait: the pool thread that
    // keeps it may wait in one. Set before it is first armed.
    bool bounded_reads = false;
};

// The call connections the pool serves, owned here from the hello that made
// one until it closes.
//
// Threading: any thread; one lock of its own, never held while another
// runtime lock is, and a connection taken out is destroyed outside it.
class IncomingCalls {
  public:
    IncomingCall* add(std::unique_ptr<IncomingCall> call);
    bool contains(IncomingCall* call);
    // The call, no longer owned here (null when it was not).
    std::unique_ptr<IncomingCall> take(IncomingCall* call);

  private:
    std::mutex mutex_;  // calls_
    std::unordered_map<IncomingCall*, std::unique_ptr<IncomingCall>> calls_;
};

}  // namespace hwsched::runtime
