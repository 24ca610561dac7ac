/*
 * Limits of the transport: what peers can make a connection hold, received
 * or queued to send, and how long a peer may leave a frame untaken. Each is a
 * named setting with the reason for its default.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wire/wire.h"

namespace hwsched::runtime {

// Bytes that every connection's receive buffer together may hold: what
// peers can make this process keep for frames that have not finished
// arriving (or wait to be read). A full frame is about 1.2 MiB, so it lets
// some fifty of them be in flight at once, far more than a pool can serve;
// when it is spent, the accepted connections holding the most are closed.
inline constexpr size_t kMaxReceiveBufferBytes = 64u << 20;

// A frame that a peer has not taken within this bound costs it the
// connection (a control connection: its session, as its end would). A peer
// that reads takes a frame within microseconds; one that is stopped, wedged
// or never reads would otherwise hold our queued bytes, or a thread that
// waits to send, for good. Seconds, so that a loaded host or a sanitizer's
// slowness is not taken for that.
inline constexpr std::chrono::milliseconds kSendStallTimeout{5000};

// Bytes one connection may have queued for its peer: two of the largest
// frames, so that a reply of the largest size and the small frames behind
// it (releases) wait while the peer reads. A peer that asks for more
// without reading what came loses the connection.
inline constexpr size_t kMaxQueuedSendBytes =
        2 * (wire::kFrameHeaderSize + size_t{wire::kMaxFrameBody});
// The same for every connection of the process together: at the accept
// limit the per-connection bound alone would let peers that do not read
// make us hold a gigabyte.
inline constexpr size_t kMaxQueuedSendBytesTotal = 64u << 20;

}  // namespace hwsched::runtime
