/*
 * The floor that our calls are measured against: a Unix stream socket
 * carrying frames of a 4-byte length and the payload, written with one
 * writev and read with as few recv calls as the bytes allow, into a buffer
 * kept between calls. The server answers each frame with the same frame,
 * counts frames marked kOneWayBit without answering them, and answers
 * kStatsHeader with its counts.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace hwsched::bench {

// Frames longer than this are refused: the largest payload of the suite with
// room to spare, so that a corrupt length cannot make a reader allocate
// without bound.
inline constexpr uint32_t kMaxRawFrame = 1u << 20;
// Set in the header of a frame that gets no answer.
inline constexpr uint32_t kOneWayBit = 0x80000000u;
// A header alone, with this value, asks the server for its counts.
inline constexpr uint32_t kStatsHeader = 0xFFFFFFFFu;

using os::UniqueFd;

// A connected socket to path, or an invalid fd.
UniqueFd ConnectUnix(const std::string& path);
// A listening socket at path, or an invalid fd.
UniqueFd ListenUnix(const std::string& path);

// Accepts connections on listener from a thread of its own, for good, and
// serves each on a thread of its own (serve owns the connection).
void ServeEachConnection(UniqueFd listener, void (*serve)(UniqueFd connection));

class RawConnection {
  public:
    explicit RawConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    bool valid() const { return fd_.valid(); }
    // Header (size, with flag bits) and payload in one writev.
    bool Send(uint32_t header, const void* data, uint32_t size);
    // The next frame: its header and its payload of (header & ~kOneWayBit)
    // bytes, valid until the next call; kStatsHeader has no payload. False
    // at EOF, on error or for an oversized frame.
    bool Receive(uint32_t* header, const char** payload);

  private:
    UniqueFd fd_;
    std::vector<char> buffer_ = std::vector<char>(kMaxRawFrame + 64);
    size_t begin_ = 0;  // start of the unread bytes in buffer_
    size_t end_ = 0;    // end of the bytes received
};

}  // namespace hwsched::bench
