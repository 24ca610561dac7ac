// A connection whose blocking reads are bounded (what a pool thread that
// keeps a call connection waits in): a bounded wait ends with what it has,
// and a full wait, as a nested call's reply wait, outlasts the bound.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "os/unix_socket.h"
#include "support/wait.h"
#include "transport/connection.h"
#include "transport/forwarding_channel.h"
#include "transport/socket_channel.h"
#include "wire/wire.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::Event;

constexpr std::chrono::microseconds kBound{1000};

// A socket channel that reports when a blocking receive ran out its bound.
class ObservedChannel final : public ForwardingChannel {
  public:
    explicit ObservedChannel(os::UniqueFd socket)
        : ForwardingChannel(makeSocketChannel(std::move(socket))) {}
    ssize_t receive(uint8_t* buffer, size_t capacity, bool block, int* fd) override {
        const ssize_t n = ForwardingChannel::receive(buffer, capacity, block, fd);
        if (block && n == -EAGAIN) timed_out.notify();
        return n;
    }

    Event timed_out;
};

std::vector<uint8_t> ping(uint64_t target) {
    std::vector<uint8_t> out;
    wire::FrameBuilder builder(&out);
    builder.begin(wire::Command::kPing);
    builder.u64(target);
    builder.finish();
    return out;
}

bool sendBytes(int fd, const uint8_t* bytes, size_t size) {
    iovec piece{const_cast<uint8_t*>(bytes), size};
    return os::sendMessage(fd, &piece, 1) == STATUS_OK;
}

uint64_t pingTarget(const Connection& connection) {
    wire::Message message;
    if (!wire::decodeMessage(connection.frame(), connection.frameSize(), &message)) return 0;
    return message.target;
}

class BoundedReads : public ::testing::Test {
  protected:
    void SetUp() override {
        os::Result<os::SocketPair> pair = os::socketPair();
        ASSERT_TRUE(pair.ok());
        writer_ = std::move(pair->first);
        auto channel = std::make_unique<ObservedChannel>(std::move(pair->second));
        channel_ = channel.get();
        reader_ = std::make_unique<Connection>(std::move(channel));
        ASSERT_EQ(reader_->setReceiveTimeout(kBound), 0);
    }

    // Runs read on another thread within the wait bound; a read that does
    // not end is freed by shutting the connection down.
    ReadResult readWithin(ReadResult (Connection::*read)()) {
        ReadResult result = ReadResult::kClosed;
        Event done;
        std::thread reader([&] {
            result = (reader_.get()->*read)();
            done.notify();
        });
        const bool ended = done.waitFor();
        if (!ended) reader_->shutdown();
        reader.join();
        EXPECT_TRUE(ended);
        return result;
    }

    os::UniqueFd writer_;
    ObservedChannel* channel_ = nullptr;
    std::unique_ptr<Connection> reader_;
};

ReadResult (Connection::*const kBrief)() = &Connection::awaitFrameBriefly;

TEST_F(BoundedReads, BoundedWaitEndsWithoutAFrameAndKeepsWhatCameOfOne) {
    EXPECT_EQ(readWithin(kBrief), ReadResult::kNoFrame);

    const std::vector<uint8_t> first = ping(7);
    ASSERT_TRUE(sendBytes(writer_.get(), first.data(), 5));
    EXPECT_EQ(readWithin(kBrief), ReadResult::kNoFrame);
    ASSERT_TRUE(sendBytes(writer_.get(), first.data() + 5, first.size() - 5));
    ASSERT_EQ(readWithin(kBrief), ReadResult::kFrame);
    EXPECT_EQ(pingTarget(*reader_), 7u);

    writer_.reset();
    EXPECT_EQ(readWithin(kBrief), ReadResult::kClosed);
}

TEST_F(BoundedReads, FullWaitGoesOnPastTheBoundUntilTheFrameComes) {
    ReadResult result = ReadResult::kClosed;
    uint64_t target = 0;
    Event done;
    std::thread reader([&] {
        result = reader_->readFrame(true);
        if (result == ReadResult::kFrame) target = pingTarget(*reader_);
        done.notify();
    });
    // The frame is sent only once the reader's receive has run out its bound.
    const bool bound_passed = channel_->timed_out.waitFor();
    const std::vector<uint8_t> frame = ping(9);
    EXPECT_TRUE(sendBytes(writer_.get(), frame.data(), frame.size()));
    const bool ended = done.waitFor();
    if (!ended) reader_->shutdown();
    reader.join();
    EXPECT_TRUE(bound_passed);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result, ReadResult::kFrame);
    EXPECT_EQ(target, 9u);
}

}  // namespace
}  // namespace hwsched::runtime::testing
