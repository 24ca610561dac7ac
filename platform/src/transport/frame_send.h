// How the runtime's jobs put a frame on a connection: posted (the sender
// does not wait for the peer) or sent within the stall bound (the sender
// waits, or must feel the peer's back-pressure). Private to the runtime.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/connection.h"
#include "transport/limits.h"

namespace hwsched::runtime {

// A frame whose sender must not wait for the peer (a reply, a release, a
// detach, a hello's answer): sent, or queued for the loop to send.
inline int postFrame(Connection& connection, const std::vector<uint8_t>& frame,
                     const void* extra = nullptr, size_t extra_size = 0) {
    iovec iov[2] = {{const_cast<uint8_t*>(frame.data()), frame.size()},
                    {const_cast<void*>(extra), extra_size}};
    return connection.post(iov, extra_size > 0 ? 2 : 1);
}

// A frame whose sender waits for the peer anyway (a two-way call, a hello)
// or must feel its back-pressure (a one-way): sent by this thread, waiting
// at most kSendStallTimeout for the peer to take it.
inline int sendFrameWithin(Connection& connection, const std::vector<uint8_t>& frame,
                           const void* extra, size_t extra_size, int fd = -1) {
    iovec iov[2] = {{const_cast<uint8_t*>(frame.data()), frame.size()},
                    {const_cast<void*>(extra), extra_size}};
    return connection.sendWithin(iov, extra_size > 0 ? 2 : 1, fd, kSendStallTimeout);
}

}  // namespace hwsched::runtime
