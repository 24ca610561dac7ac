// A connection's outgoing queue, over a socketpair in one process: posts
// never wait on a peer that does not read, frames reach it whole and in
// order once it reads, and a peer that does not take them in time, or lets
// too much pile up, costs the connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "os/unix_socket.h"
#include "runtime/limits.h"
#include "transport/connection.h"
#include "transport/socket_channel.h"
#include "wire/wire.h"

namespace hwsched::runtime::testing {
namespace {

using wire::Command;
using wire::FrameBuilder;
using wire::Message;

// Counts the requests to flush; the test flushes itself.
class CountingFlusher final : public Connection::Flusher {
  public:
    void flushWhenWritable(Connection&) override { ++asked; }
    void forget(Connection&) override {}
    std::atomic<int> asked{0};
};

// A ping frame whose target is `tag`, with `payload` bytes of the tag's
// pattern after it.
std::vector<uint8_t> taggedFrame(uint64_t tag, size_t payload) {
    std::vector<uint8_t> out;
    FrameBuilder builder(&out);
    builder.begin(Command::kTransaction);
    builder.u64(tag);
    builder.u32(1);
    builder.u32(0);
    builder.u32(static_cast<uint32_t>(payload));
    builder.u32(0);
    std::vector<uint8_t> bytes(payload, static_cast<uint8_t>(tag * 31));
    builder.bytes(bytes.data(), bytes.size());
    builder.finish();
    return out;
}

int postFrame(Connection& connection, const std::vector<uint8_t>& frame, int fd = -1) {
    iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    return connection.post(&iov, 1, fd);
}

class OutgoingQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        os::Result<os::SocketPair> pair = os::socketPair();
        ASSERT_TRUE(pair.ok());
        writer = std::make_shared<Connection>(makeSocketChannel(std::move(pair->first)));
        writer->setFlusher(&flusher);
        reader = std::make_unique<Connection>(makeSocketChannel(std::move(pair->second)));
    }

    // Reads the next frame: its tag and payload size, checked against the
    // pattern; -1 when the stream ended or the payload was wrong.
    int64_t readTag(size_t* payload) {
        if (reader->readFrame(true) != ReadResult::kFrame) return -1;
        Message message;
        if (!wire::decodeMessage(reader->frame(), reader->frameSize(), &message)) return -1;
        for (size_t i = 0; i < message.data_size; ++i) {
            if (message.data[i] != static_cast<uint8_t>(message.target * 31)) return -1;
        }
        *payload = message.data_size;
        return static_cast<int64_t>(message.target);
    }

    CountingFlusher flusher;
    std::shared_ptr<Connection> writer;
    std::unique_ptr<Connection> reader;
};

TEST_F(OutgoingQueue, PostsNeverWaitAndTheirFramesComeWholeInOrderBeforeAWaitingSendersOwn) {
    // Far more than the socket holds, within the connection's bound.
    constexpr size_t kLarge = 300 * 1024;
    constexpr uint64_t kPosted = 6;
    for (uint64_t tag = 1; tag <= kPosted; ++tag) {
        ASSERT_EQ(postFrame(*writer, taggedFrame(tag, kLarge)), 0) << tag;
    }
    // A small one with a descriptor, queued behind: its descriptor must
    // come with it, not with the first byte the socket takes next.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    os::UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
    ASSERT_EQ(postFrame(*writer, taggedFrame(kPosted + 1, 8), pipe_write.get()), 0);
    pipe_write.reset();  // the queue holds its own duplicate
    // Many small ones behind it, as releases come.
    constexpr uint64_t kSmall = 500;
    for (uint64_t tag = kPosted + 2; tag < kPosted + 2 + kSmall; ++tag) {
        ASSERT_EQ(postFrame(*writer, taggedFrame(tag, tag % 7)), 0) << tag;
    }
    EXPECT_EQ(flusher.asked.load(), 1);
    EXPECT_GT(Connection::queuedSendBytesTotal(), 0u);

    // A sender that waits sends what was queued before its own frame,
    // itself: nobody else flushes here.
    std::atomic<int> waited{1};
    const uint64_t kOwn = kPosted + 2 + kSmall;
    const std::vector<uint8_t> own = taggedFrame(kOwn, kLarge);
    std::thread sender([&] {
        iovec iov{const_cast<uint8_t*>(own.data()), own.size()};
        waited = writer->sendWithin(&iov, 1, -1, std::chrono::seconds(30));
    });

    for (uint64_t tag = 1; tag <= kOwn; ++tag) {
        size_t payload = 0;
        ASSERT_EQ(readTag(&payload), static_cast<int64_t>(tag));
        const bool small = tag > kPosted + 1 && tag < kOwn;
        EXPECT_EQ(payload, tag == kPosted + 1 ? 8u : small ? tag % 7 : kLarge);
        os::UniqueFd received = reader->takeReceivedFd();
        EXPECT_EQ(received.valid(), tag == kPosted + 1) << tag;
        if (received.valid()) {
            ASSERT_EQ(::write(received.get(), "!", 1), 1);
            char byte = 0;
            EXPECT_EQ(::read(pipe_read.get(), &byte, 1), 1);
        }
    }
    sender.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(writer->flush(), Connection::Flush::kDrained);
    EXPECT_EQ(Connection::queuedSendBytesTotal(), 0u);
    EXPECT_FALSE(writer->cutForStall());
}

TEST_F(OutgoingQueue, FlushSendsTheQueueAsThePeerReadsAndSaysWhenItIsFull) {
    constexpr size_t kLarge = 500 * 1024;
    for (uint64_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(postFrame(*writer, taggedFrame(tag, kLarge)), 0);
    EXPECT_EQ(writer->flush(), Connection::Flush::kMore);  // nobody reads yet
    std::thread flushing([&] {
        // What the loop does: flush whenever the socket has room.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (writer->flush() == Connection::Flush::kMore &&
               std::chrono::steady_clock::now() < deadline) {
            ::pollfd entry{writer->pollFd(), POLLOUT, 0};
            (void)::poll(&entry, 1, 100);
        }
    });
    for (uint64_t tag = 1; tag <= 3; ++tag) {
        size_t payload = 0;
        EXPECT_EQ(readTag(&payload), static_cast<int64_t>(tag));
    }
    flushing.join();
    EXPECT_EQ(writer->flush(), Connection::Flush::kDrained);
}

TEST_F(OutgoingQueue, APeerThatDoesNotTakeItsFramesCostsTheConnection) {
    // Past the byte bound: the post that would pass it cuts.
    const std::vector<uint8_t> large = taggedFrame(1, wire::kMaxTransactionSize);
    int posted = 0;
    int status = 0;
    while ((status = postFrame(*writer, large)) == 0 && posted < 16) ++posted;
    EXPECT_EQ(status, -ENOBUFS);
    EXPECT_LE(static_cast<size_t>(posted) * large.size(), kMaxQueuedSendBytes + large.size());
    EXPECT_FALSE(writer->cutForStall());
    EXPECT_EQ(postFrame(*writer, taggedFrame(2, 0)), -EPIPE);
    EXPECT_EQ(Connection::queuedSendBytesTotal(), 0u);
    // The reader gets the whole frames that left before the cut, then the end.
    ReadResult read = ReadResult::kFrame;
    while ((read = reader->readFrame(true)) == ReadResult::kFrame) {
    }
    EXPECT_EQ(read, ReadResult::kClosed);
}

TEST_F(OutgoingQueue, AFrameNotTakenWithinTheBoundCutsTheConnection) {
    for (uint64_t tag = 1; tag <= 2; ++tag) ASSERT_EQ(postFrame(*writer, taggedFrame(tag, 400 * 1024)), 0);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer->cutIfStalled(now, kSendStallTimeout));
    EXPECT_TRUE(writer->cutIfStalled(now + kSendStallTimeout + std::chrono::milliseconds(1),
                                     kSendStallTimeout));
    EXPECT_TRUE(writer->cutForStall());
    EXPECT_EQ(postFrame(*writer, taggedFrame(3, 0)), -EPIPE);

    // A waiting sender gives up at its own bound, and cuts too.
    os::Result<os::SocketPair> pair = os::socketPair();
    ASSERT_TRUE(pair.ok());
    auto waiting = std::make_shared<Connection>(makeSocketChannel(std::move(pair->first)));
    const std::vector<uint8_t> large = taggedFrame(4, wire::kMaxTransactionSize);
    iovec iov{const_cast<uint8_t*>(large.data()), large.size()};
    EXPECT_EQ(waiting->sendWithin(&iov, 1, -1, std::chrono::milliseconds(50)), STATUS_TIMED_OUT);
    EXPECT_TRUE(waiting->cutForStall());
}

}  // namespace
}  // namespace hwsched::runtime::testing
