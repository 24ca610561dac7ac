// A peer that speaks the runtime's wire protocol by hand, so that a test
// can send what no well-behaved runtime would.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/unique_fd.h"
#include "wire/wire.h"

namespace hwsched::reliability {

// The bytes of one frame: a header claiming `bodySize` (by default the size
// of `body`) and `body`.
std::vector<uint8_t> rawFrame(runtime::wire::Command command, const std::vector<uint8_t>& body,
                              std::optional<uint32_t> bodySize = std::nullopt, uint32_t magic = runtime::wire::kFrameMagic,
                              uint16_t rawCommand = 0);

// Little builders for bodies.
void putU32(std::vector<uint8_t>* out, uint32_t value);
void putU64(std::vector<uint8_t>* out, uint64_t value);
// A transaction's body: its head, an object table of (kind, id) entries
// without descriptors, and `data` (`dataSize` says what the head claims).
std::vector<uint8_t> transactionBody(uint64_t target, uint32_t code, uint32_t flags, uint32_t dataSize,
                                     const std::vector<std::pair<runtime::wire::ObjectKind, uint64_t>>& objects,
                                     const std::vector<uint8_t>& data);

// A kTicketNotice's body: a ticket for object `id` that the holder process
// (its nonce, pid and this process's uid) is to redeem.
std::vector<uint8_t> noticeBody(uint64_t id, uint64_t holder, pid_t pid, const runtime::wire::Ticket& ticket);

class RawPeer {
public:
    // Connects to the registered instance's listener; invalid on failure.
    static RawPeer connect(const std::string& instance);

    bool valid() const { return socket_.valid(); }
    int fd() const { return socket_.get(); }

    // Sends a hello with `role` and `nonce`, naming `instance`, and reads
    // the reply: the root's id (0 for none), or nothing when the hello failed.
    std::optional<uint64_t> hello(runtime::wire::ConnectionRole role, uint64_t nonce, const std::string& instance);
    // As hello(), but the status the service answered (a refusal included);
    // nothing when no answer came.
    std::optional<binder_status_t> helloAnswer(runtime::wire::ConnectionRole role, uint64_t nonce,
                                               const std::string& instance);

    bool send(const std::vector<uint8_t>& bytes);
    // Reads one whole frame within the bound; nothing on EOF, error or
    // timeout. The message's views are valid until the next read.
    std::optional<runtime::wire::Message> readFrame(std::chrono::milliseconds timeout);
    // True when the service closes the connection within the bound (what it
    // sends before that is read and dropped).
    bool closedWithin(std::chrono::milliseconds timeout);

private:
    os::UniqueFd socket_;
    std::vector<uint8_t> buffer_;     // bytes received, not yet a frame
    std::vector<uint8_t> lastFrame_;  // what the last message's views point into
    uint64_t lastRoot_ = 0;           // the root id of the last hello answer
};

}  // namespace hwsched::reliability
