// The C calls of hwsched/binder_diagnostics.h: the asking side of the kStats
// and kMonitor connections (wire/wire.h), and the monitor's switch; and
// the asking side of kDescribe, AHwschedDescription_query.

#include <hwsched/binder_description.h>
#include <hwsched/binder_diagnostics.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/description.h"
#include "os/unix_socket.h"
#include "os/wait.h"
#include "registry/registry.h"
#include "runtime/limits.h"
#include "runtime/monitor.h"
#include "wire/wire.h"

namespace hwsched::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// A bound that may be none.
struct Deadline {
    explicit Deadline(int32_t timeout_ms)
        : forever(timeout_ms < 0), at(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

    std::chrono::milliseconds left() const {
        if (forever) return os::kWaitForever;
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
        return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
    }

    bool forever;
    Clock::time_point at;
};

// Whether the socket's listener was made by `pid` (the kernel's record).
bool listenedBy(int socket, pid_t pid) {
    os::Result<os::PeerCredentials> credentials = os::peerCredentials(socket);
    return credentials.ok() && credentials->pid == pid;
}

// A connection to a listener of the target: the instance's; for a pid, one
// of its registered instances', else its listener for calls. A socket is
// taken only when the kernel says that `pid` made it.
os::Result<os::UniqueFd> connectTarget(const char* instance, pid_t pid) {
    os::Result<registry::Registry> registry = registry::Registry::open();
    if (!registry.ok()) return os::Failure{registry.status()};
    if (instance != nullptr) return registry->connect(instance);
    if (pid <= 0) return os::Failure{STATUS_BAD_VALUE};
    os::Result<std::vector<registry::ServiceEntry>> entries = registry->list();
    if (entries.ok()) {
        for (const registry::ServiceEntry& entry : *entries) {
            if (entry.pid != pid) continue;
            os::Result<os::UniqueFd> connected = registry->connect(entry.instance);
            if (connected.ok() && listenedBy(connected->get(), pid)) return connected;
        }
    }
    os::Result<os::UniqueFd> connected =
            registry->connectSocket(registry::Registry::processSocketName(pid));
    if (connected.ok() && listenedBy(connected->get(), pid)) return connected;
    return os::Failure{STATUS_NAME_NOT_FOUND};
}

// Reads exactly size bytes. STATUS_DEAD_OBJECT when the stream ends first.
binder_status_t readExactly(int socket, uint8_t* data, size_t size, const Deadline& deadline) {
    size_t done = 0;
    while (done < size) {
        if (const binder_status_t ready = os::waitReadable(socket, deadline.left());
            ready != STATUS_OK) {
            return ready;
        }
        const ssize_t got = ::recv(socket, data + done, size - done, MSG_DONTWAIT);
        if (got == 0) return STATUS_DEAD_OBJECT;
        if (got < 0 && errno != EAGAIN && errno != EINTR) return -errno;
        if (got > 0) done += static_cast<size_t>(got);
    }
    return STATUS_OK;
}

// Connects, says hello in `role` (naming the instance for kDescribe) and
// reads the answer: the target's status. The socket, on STATUS_OK, is
// positioned after the answer.
binder_status_t openDiagnostics(const char* instance, pid_t pid, wire::ConnectionRole role,
                                const Deadline& deadline, os::UniqueFd* out) {
    os::Result<os::UniqueFd> connected = connectTarget(instance, pid);
    if (!connected.ok()) {
        return connected.status() == -ENOENT || connected.status() == -ECONNREFUSED
                       ? STATUS_NAME_NOT_FOUND
                       : connected.status();
    }
    os::UniqueFd socket = connected.take();
    std::vector<uint8_t> hello;
    wire::buildHello(&hello, role, 0,
                     role == wire::ConnectionRole::kDescribe ? std::string_view(instance) : "");
    iovec iov{hello.data(), hello.size()};
    // A refusal may come before the hello is read: it is read below.
    (void)os::sendMessage(socket.get(), &iov, 1);

    // The answer is a frame: its header says how long it is. It is read
    // with no look beyond it, so that the text after it stays in the socket.
    uint8_t frame[wire::kFrameHeaderSize + 64];
    binder_status_t status = readExactly(socket.get(), frame, wire::kFrameHeaderSize, deadline);
    if (status != STATUS_OK) return status;
    wire::FrameHeader header{};
    size_t frame_size = 0;
    const wire::DecodeResult front =
            wire::decodeFrameHeader(frame, wire::kFrameHeaderSize, &header, &frame_size);
    if (front == wire::DecodeResult::kMalformed || frame_size > sizeof(frame)) {
        return STATUS_BAD_VALUE;
    }
    status = readExactly(socket.get(), frame + wire::kFrameHeaderSize,
                         frame_size - wire::kFrameHeaderSize, deadline);
    if (status != STATUS_OK) return status;
    wire::Message message;
    if (!wire::decodeMessage(frame, frame_size, &message) ||
        message.command != wire::Command::kHelloReply) {
        return STATUS_BAD_VALUE;
    }
    if (message.status != STATUS_OK) return message.status;
    *out = std::move(socket);
    return STATUS_OK;
}

// Reads the rest of the stream, at most `most` bytes (STATUS_BAD_VALUE for
// more).
binder_status_t readToEnd(int socket, size_t most, const Deadline& deadline, std::string* text) {
    char chunk[16384];
    for (;;) {
        const binder_status_t status = os::waitReadable(socket, deadline.left());
        if (status != STATUS_OK) return status;
        const ssize_t got = ::recv(socket, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got == 0) return STATUS_OK;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -errno;
        }
        if (text->size() + static_cast<size_t>(got) > most) return STATUS_BAD_VALUE;
        text->append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace
}  // namespace hwsched::runtime

using hwsched::runtime::Deadline;

void AHwschedMonitor_enable(bool enabled) {
    hwsched::runtime::setMonitorEnabled(enabled);
}

binder_status_t AHwschedStats_query(const char* instance, pid_t pid, int32_t timeout_ms,
                                    char** report) {
    if (report == nullptr) return STATUS_UNEXPECTED_NULL;
    const Deadline deadline(timeout_ms);
    hwsched::os::UniqueFd socket;
    binder_status_t status = hwsched::runtime::openDiagnostics(
            instance, pid, hwsched::runtime::wire::ConnectionRole::kStats, deadline, &socket);
    if (status != STATUS_OK) return status;
    // The report runs to the end of the stream.
    std::string text;
    status = hwsched::runtime::readToEnd(socket.get(), hwsched::runtime::kMaxStatsReportSize,
                                         deadline, &text);
    if (status != STATUS_OK) return status;
    if (text.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return STATUS_BAD_VALUE;
    }
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *report = copy;
    return STATUS_OK;
}

void AHwschedStats_free(char* report) {
    std::free(report);
}

binder_status_t AHwschedMonitor_open(const char* instance, pid_t pid, int32_t timeout_ms, int* fd) {
    if (fd == nullptr) return STATUS_UNEXPECTED_NULL;
    hwsched::os::UniqueFd socket;
    const binder_status_t status = hwsched::runtime::openDiagnostics(
            instance, pid, hwsched::runtime::wire::ConnectionRole::kMonitor, Deadline(timeout_ms),
            &socket);
    if (status != STATUS_OK) return status;
    *fd = socket.release();
    return STATUS_OK;
}

binder_status_t AHwschedDescription_query(const char* instance, int32_t timeout_ms,
                                          AHwschedDescription** description) {
    if (instance == nullptr || description == nullptr) return STATUS_UNEXPECTED_NULL;
    const Deadline deadline(timeout_ms);
    hwsched::os::UniqueFd socket;
    binder_status_t status = hwsched::runtime::openDiagnostics(
            instance, 0, hwsched::runtime::wire::ConnectionRole::kDescribe, deadline, &socket);
    if (status != STATUS_OK) return status;
    std::string bytes;
    status = hwsched::runtime::readToEnd(socket.get(), hwsched::core::kMaxDescriptionSize,
                                         deadline, &bytes);
    if (status != STATUS_OK) return status;
    std::unique_ptr<AHwschedDescription> decoded = hwsched::core::decodeDescription(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (decoded == nullptr) return STATUS_BAD_VALUE;
    *description = decoded.release();
    return STATUS_OK;
}
