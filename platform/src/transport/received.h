// What one frame read from a connection comes to, judged once for every
// reader. It lives beside Connection rather than in wire/ because it starts
// from a connection's ReadResult; wire/ knows no connection. Inline, as the
// readers' own code was, so the hot readers pay no call and no copy.
#pragma once

#include "transport/connection.h"
#include "wire/wire.h"

namespace hwsched::runtime {

enum class Received {
    kMessage,    // a whole frame, decoded into the message
    kNothingYet, // (non-blocking read only) no whole frame yet
    kGone,       // the peer ended the stream, or the channel failed
    kBroken,     // the bytes broke the protocol, in the framing or the body
    kRefused,    // the frame needs memory the process cannot give it now
};

// Judges `read`, the result of a read on `connection`, decoding the frame
// into *message when there is one. The reader chooses how to read (blocking,
// briefly, within a bound) and what each verdict ends in.
[[nodiscard]] inline Received judgeRead(ReadResult read, const Connection& connection,
                                        wire::Message* message) {
    switch (read) {
        case ReadResult::kFrame:
            return wire::decodeMessage(connection.frame(), connection.frameSize(), message)
                           ? Received::kMessage
                           : Received::kBroken;
        case ReadResult::kNoFrame:
            return Received::kNothingYet;
        case ReadResult::kClosed:
            return Received::kGone;
        case ReadResult::kMalformed:
            return Received::kBroken;
        case ReadResult::kRefused:
            return Received::kRefused;
    }
    return Received::kBroken;
}

}  // namespace hwsched::runtime
