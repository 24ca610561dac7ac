/*
 * Fuzzed frame stream: the bytes a peer sends on a connection, read through
 * the runtime's Connection (its kept buffer, its growth to an announced frame
 * size) and each whole frame decoded as the runtime decodes it.
 *
 * Input:
 *   u8    how the stream arrives: bits 0-2 pick a read size (kReadSizes);
 *         bit 3 makes the size change from read to read; bit 4 attaches a
 *         descriptor to the first read, bit 5 to the second as well; bit 6
 *         reads without blocking, with nothing there every other time; bit 7
 *         takes each whole frame's storage when the connection hands it over
 *         (as the runtime does for large payloads), then gives it to the
 *         thread's spares, where the connection's next buffer may come from
 *   rest  the stream; its end is the peer closing the connection
 *
 * A decoded message's views must lie inside its frame: every byte they name
 * is read, so ASan sees a view that strays.
 */
#include "fuzz_bytes.h"
#include "fuzz_entries.h"
#include "parcel/storage.h"
#include "transport/channel.h"
#include "transport/connection.h"
#include "wire/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace hwsched::fuzz {
namespace {

// What one receive() hands over: from single bytes (a frame header split
// everywhere) to larger than the connection's first buffer.
constexpr size_t kReadSizes[] = {1, 2, 3, 7, 16, 61, 4096, 100000};
constexpr size_t kReadSizeCount = sizeof kReadSizes / sizeof kReadSizes[0];

class FuzzChannel : public runtime::Channel {
  public:
    FuzzChannel(std::vector<uint8_t> stream, uint8_t mode)
        : stream_(std::move(stream)), mode_(mode) {}

    ssize_t trySend(const iovec*, int, int) override { return -EPIPE; }
    bool waitWritable(int) override { return true; }

    ssize_t receive(uint8_t* buffer, size_t capacity, bool block, int* fd) override {
        if (!block && (polls_++ % 2) == 0) return -EAGAIN;
        if (pos_ >= stream_.size()) return 0;  // the peer closed
        size_t size = kReadSizes[(mode_ + ((mode_ & 0x08) ? reads_ : 0)) % kReadSizeCount];
        size = std::min({size, capacity, stream_.size() - pos_});
        if ((reads_ == 0 && (mode_ & 0x10)) || (reads_ == 1 && (mode_ & 0x20))) {
            *fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        std::copy(stream_.begin() + pos_, stream_.begin() + pos_ + size, buffer);
        pos_ += size;
        ++reads_;
        return static_cast<ssize_t>(size);
    }

    bool waitReadable(int) override { return true; }
    int pollFd() const override { return -1; }
    void shutdown() override { pos_ = stream_.size(); }
    runtime::PeerCredentials credentials() const override { return {}; }

  private:
    std::vector<uint8_t> stream_;
    uint8_t mode_;
    size_t pos_ = 0;
    size_t reads_ = 0;
    size_t polls_ = 0;
};

class ViewChecker {
  public:
    ViewChecker(const uint8_t* frame, size_t size) : begin_(frame), end_(frame + size) {}

    void check(const void* data, size_t size) {
        if (size == 0) return;
        const auto* p = static_cast<const uint8_t*>(data);
        if (p < begin_ || p > end_ || size > static_cast<size_t>(end_ - p)) {
            std::fprintf(stderr, "decoded message has a view outside its frame\n");
            std::abort();
        }
        for (size_t i = 0; i < size; ++i) sum_ += p[i];
    }
    void check(std::string_view view) { check(view.data(), view.size()); }

  private:
    const uint8_t* begin_;
    const uint8_t* end_;
    volatile uint8_t sum_ = 0;
};

void checkViews(const runtime::wire::Message& message, const uint8_t* frame, size_t size) {
    ViewChecker views(frame, size);
    views.check(message.name);
    views.check(message.root.descriptor);
    views.check(message.data, message.data_size);
    for (const auto& object : message.objects) views.check(object.descriptor);
    for (const auto& arg : message.args) views.check(arg);
}

}  // namespace

void frameStream(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const uint8_t mode = in.u8();
    const bool block = (mode & 0x40) == 0;
    runtime::Connection connection(std::make_unique<FuzzChannel>(in.rest(), mode));
    for (;;) {
        const runtime::ReadResult result = connection.readFrame(block);
        if (result == runtime::ReadResult::kNoFrame) continue;  // the event loop waits, then reads on
        if (result != runtime::ReadResult::kFrame) return;
        os::UniqueFd fd = connection.takeReceivedFd();
        runtime::wire::Message message;
        if (!runtime::wire::decodeMessage(connection.frame(), connection.frameSize(), &message)) {
            return;  // the runtime closes the connection here
        }
        checkViews(message, connection.frame(), connection.frameSize());
        parcel::Bytes storage;
        const size_t frame_size = connection.frameSize();
        if ((mode & 0x80) != 0 && connection.takeFrameStorage(&storage)) {
            // The views now lie in the storage taken, at its end.
            if (storage.size() < frame_size) std::abort();
            checkViews(message, storage.data() + storage.size() - frame_size, frame_size);
            parcel::keepSpare(storage);
        }
    }
}

}  // namespace hwsched::fuzz
