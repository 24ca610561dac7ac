/*
 * Builds protocol frames byte by byte and exchanges them over one socket, leaving a test free to
 * put wrong values in a header. The body builders append fields in order to a vector, rawFrame()
 * puts the 16-byte header in front, and send() passes the bytes on unchecked. A connection begins
 * with connect() and then a hello, whose reply comes back through readFrame(). Received bytes
 * gather in buffer_ until they make a whole frame, which moves to lastFrame_ for the decoded
 * message to point into.
 */
#include "raw_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "os/unix_socket.h"
#include "registry/registry.h"

namespace hwsched::reliability {

using runtime::wire::Command;
using runtime::wire::ConnectionRole;
using runtime::wire::FrameHeader;

// Appends the value in the host's byte order: on a little-endian machine 1 becomes 01 00 00 00.
void putU32(std::vector<uint8_t>* out, uint32_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(value));
}

void putU64(std::vector<uint8_t>* out, uint64_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(value));
}

std::vector<uint8_t> rawFrame(Command command, const std::vector<uint8_t>& body, std::optional<uint32_t> bodySize,
                              uint32_t magic, uint16_t rawCommand) {
    static_assert(sizeof(FrameHeader) == 16, "the header layout below is the protocol's");
    // A non-zero rawCommand replaces the command, so a test can send a code the enum lacks; zero
    // means it was not given.
    const uint16_t code = rawCommand != 0 ? rawCommand : static_cast<uint16_t>(command);
    std::vector<uint8_t> frame;
    frame.reserve(sizeof(FrameHeader) + body.size());
    putU32(&frame, magic);
    for (uint16_t half : {code, uint16_t{0}}) {  // the command, then a reserved zero
        const auto* bytes = reinterpret_cast<const uint8_t*>(&half);
        frame.insert(frame.end(), bytes, bytes + sizeof(half));
    }
    // Only the claim changes with bodySize: an 8-byte body sent with a bodySize of 100 still adds
    // 8 bytes after the header.
    putU32(&frame, bodySize.value_or(static_cast<uint32_t>(body.size())));
    putU32(&frame, 0);
    for (uint8_t byte : body) frame.push_back(byte);
    return frame;
}

std::vector<uint8_t> noticeBody(uint64_t id, uint64_t holder, pid_t pid, const runtime::wire::Ticket& ticket) {
    std::vector<uint8_t> body;
    putU64(&body, id);
    putU64(&body, holder);
    putU32(&body, static_cast<uint32_t>(pid));
    putU32(&body, static_cast<uint32_t>(::getuid()));
    body.insert(body.end(), ticket.bytes, ticket.bytes + sizeof(ticket.bytes));
    return body;
}

std::vector<uint8_t> transactionBody(uint64_t target, uint32_t code, uint32_t flags, uint32_t dataSize,
                                     const std::vector<std::pair<runtime::wire::ObjectKind, uint64_t>>& objects,
                                     const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    putU64(&body, target);
    putU32(&body, code);
    putU32(&body, flags);
    putU32(&body, dataSize);
    // The count is the true one, unlike dataSize, which is written as given. The head takes 24
    // bytes and each object 16, so with two objects the data starts at offset 56.
    putU32(&body, static_cast<uint32_t>(objects.size()));
    for (const auto& [kind, id] : objects) {
        putU32(&body, static_cast<uint32_t>(kind));
        putU32(&body, 0);
        putU64(&body, id);
    }
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

RawPeer RawPeer::connect(const std::string& instance) {
    RawPeer peer;
    os::Result<registry::Registry> registry = registry::Registry::open();
    if (!registry.ok()) return peer;
    os::Result<os::UniqueFd> socket = registry->connect(instance);
    if (socket.ok()) peer.socket_ = socket.take();
    return peer;
}

std::optional<uint64_t> RawPeer::hello(ConnectionRole role, uint64_t nonce, const std::string& instance) {
    // No answer and a refusal both differ from STATUS_OK and give nothing, while an accepted hello
    // without a root gives 0.
    if (helloAnswer(role, nonce, instance) != std::optional<binder_status_t>(STATUS_OK)) return std::nullopt;
    return lastRoot_;
}

std::optional<binder_status_t> RawPeer::helloAnswer(ConnectionRole role, uint64_t nonce, const std::string& instance) {
    std::vector<uint8_t> body;
    putU32(&body, runtime::wire::kProtocolVersion);
    putU32(&body, static_cast<uint32_t>(role));
    putU64(&body, nonce);
    putU32(&body, static_cast<uint32_t>(instance.size()));
    body.insert(body.end(), instance.begin(), instance.end());
    // A service that refuses may have closed before the hello went: its
    // refusal is still there to read.
    (void)send(rawFrame(Command::kHello, body));
    std::optional<runtime::wire::Message> reply = readFrame(std::chrono::seconds(10));
    if (!reply || reply->command != Command::kHelloReply) return std::nullopt;
    // Kept whatever the status, since hello() picks it up from here.
    lastRoot_ = reply->root.id;
    return reply->status;
}

bool RawPeer::send(const std::vector<uint8_t>& bytes) {
    iovec buffer{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return os::sendMessage(socket_.get(), &buffer, 1) == STATUS_OK;
}

std::optional<runtime::wire::Message> RawPeer::readFrame(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a frame that trickles in cannot stretch the wait beyond the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        FrameHeader header{};
        size_t frameSize = 0;
        // Decoding comes before waiting: one receive may have brought several frames, and the
        // later ones must be returned without new data on the socket.
        const auto decoded =
                runtime::wire::decodeFrameHeader(buffer_.data(), buffer_.size(), &header, &frameSize);
        if (decoded == runtime::wire::DecodeResult::kMalformed) return std::nullopt;
        if (decoded == runtime::wire::DecodeResult::kFrame) {
            runtime::wire::Message message;
            // Copied out before the erase, because the message's views would otherwise point into
            // bytes that move.
            lastFrame_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize));
            if (!runtime::wire::decodeMessage(lastFrame_.data(), lastFrame_.size(), &message)) return std::nullopt;
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || os::waitReadable(socket_.get(), left) != STATUS_OK) return std::nullopt;
        uint8_t chunk[65536];
        os::Result<size_t> n = os::receiveMessage(socket_.get(), chunk, sizeof(chunk), nullptr);
        if (!n.ok() || *n == 0) return std::nullopt;
        buffer_.insert(buffer_.end(), chunk, chunk + *n);
    }
}

bool RawPeer::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || os::waitReadable(socket_.get(), left) != STATUS_OK) return false;
        uint8_t chunk[65536];
        // Descriptors that arrive are owned here and closed at the end of each pass.
        std::vector<os::UniqueFd> fds;
        os::Result<size_t> n = os::receiveMessage(socket_.get(), chunk, sizeof(chunk), &fds);
        // A reset is an end of the connection too; other errors say nothing about a close.
        if (!n.ok()) return n.status() == -ECONNRESET;
        if (*n == 0) return true;
    }
}

}  // namespace hwsched::reliability
