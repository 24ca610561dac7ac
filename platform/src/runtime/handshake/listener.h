// Listening sockets and what they accept (runtime/handshake/listener.cc):
// the sockets kept open while the process listens, and the spare descriptor
// that lets a pending connection be refused with a reason when the process
// is out of descriptors. The accepting itself (Runtime::onAcceptable) is in
// the same file.
//
// Threading: any thread; one lock of its own, never held while another
// runtime lock is.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "os/unique_fd.h"

namespace hwsched::runtime {

class ListeningSockets {
  public:
    // Keeps listener open under its watch id, and the spare descriptor
    // with it.
    void add(uint64_t watch, os::UniqueFd listener);
    // The listener kept under watch, no longer kept (invalid when none).
    os::UniqueFd remove(uint64_t watch);
    // Opens the spare descriptor again, if one is kept and it is closed.
    void restoreSpare();

    // Out of descriptors: takes the pending connection on listener into the
    // spare descriptor's place and refuses it (a hello reply of
    // STATUS_WOULD_BLOCK).
    enum class SpareRefusal { kRefused, kNonePending, kNoSpare };
    SpareRefusal refuseWithSpare(int listener);

    // The process key of `pid` (runtime/peers/identity.h), read in the
    // spare descriptor's place when the process is out of descriptors, so
    // that the connection that took the last one is known like any other;
    // 0 when it cannot be had.
    uint64_t processKeyOf(pid_t pid);

  private:
    std::mutex mutex_;  // spare_fd_, listeners_
    // Kept open while the process listens, so that out of descriptors a
    // pending connection can still be accepted into its place and told why
    // it is refused.
    os::UniqueFd spare_fd_;
    std::unordered_map<uint64_t, os::UniqueFd> listeners_;  // by watch id
};

}  // namespace hwsched::runtime
