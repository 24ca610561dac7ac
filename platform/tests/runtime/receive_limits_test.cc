// The two accounts of what peers may take from a process: the bytes of its
// receive buffers (the largest holder is closed first) and its accepted
// connections (shares per process and per other user).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "os/unix_socket.h"
#include "runtime/admission.h"
#include "transport/connection.h"
#include "transport/receive_budget.h"
#include "transport/socket_channel.h"

namespace hwsched::runtime {
namespace {

// A channel that only records that it was shut down.
class RecordingChannel final : public Channel {
  public:
    ssize_t trySend(const iovec*, int, int) override { return -EAGAIN; }
    bool waitWritable(int) override { return false; }
    ssize_t receive(uint8_t*, size_t, bool, int*) override { return -EAGAIN; }
    bool waitReadable(int) override { return false; }
    int pollFd() const override { return -1; }
    void shutdown() override { shut = true; }
    PeerCredentials credentials() const override { return {}; }
    bool shut = false;
};

TEST(ReceiveBudget, WhenSpentTheLargestClosableHolderGoesFirst) {
    ReceiveBudget budget(100);
    RecordingChannel large_channel, small_channel, own_channel;
    ReceiveBudget::Account large(budget, &large_channel);
    ReceiveBudget::Account small(budget, &small_channel);
    ReceiveBudget::Account own(budget, nullptr);  // never closed for room
    ASSERT_TRUE(large.grow(50));
    ASSERT_TRUE(own.grow(30));
    ASSERT_TRUE(small.grow(10));

    // 20 more do not fit: the largest closable account is closed for them.
    EXPECT_TRUE(small.grow(20));
    EXPECT_TRUE(large_channel.shut);
    EXPECT_TRUE(large.closed());
    EXPECT_FALSE(small_channel.shut);
    EXPECT_FALSE(large.grow(1)) << "a closed account gets nothing more";

    // What a closed account holds counts as freed; once that is spent too,
    // an account that would become the largest is refused itself.
    EXPECT_FALSE(small.grow(71));
    EXPECT_FALSE(small_channel.shut);
    large.shrink(50);
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_EQ(budget.closedCount(), 1u);
}

TEST(ReceiveBudget, AConnectionFailsTheFrameItHasNoRoomFor) {
    ReceiveBudget budget(48 * 1024);
    os::Result<os::SocketPair> pair = os::socketPair();
    ASSERT_TRUE(pair.ok());
    ReceiveOptions options;
    options.initial_buffer = 1024;
    options.budget = &budget;
    Connection reader(makeSocketChannel(std::move(pair->first)), options);
    EXPECT_EQ(budget.held(), 1024u);
    // A frame header that announces far more than the budget, then more
    // bytes than the first buffer holds.
    wire::FrameHeader header{};
    header.magic = wire::kFrameMagic;
    header.command = static_cast<uint16_t>(wire::Command::kTransaction);
    header.body_size = wire::kMaxFrameBody;
    std::vector<uint8_t> bytes(sizeof(header) + 32 * 1024, 0);
    std::memcpy(bytes.data(), &header, sizeof(header));
    iovec iov{bytes.data(), bytes.size()};
    ASSERT_EQ(os::sendMessage(pair->second.get(), &iov, 1), STATUS_OK);

    ReadResult read = ReadResult::kNoFrame;
    while (read == ReadResult::kNoFrame) read = reader.readFrame(false);
    EXPECT_EQ(read, ReadResult::kRefused);
    EXPECT_EQ(budget.held(), 0u) << "a failed connection gives its buffer back";
    EXPECT_EQ(reader.readFrame(false), ReadResult::kClosed);
}

TEST(Admission, SharesPerProcessAndPerOtherUserWithinTheTotal) {
    constexpr uid_t kOwn = 1000, kOther = 2000;
    Admission admission(AdmissionLimits{7, 3, 3}, kOwn);
    std::vector<std::unique_ptr<Admission::Ticket>> held;
    struct Case {
        pid_t pid;
        uid_t uid;
        bool admitted;
    } cases[] = {
            {10, kOwn, true},   {10, kOwn, true},
            {10, kOwn, true},   {10, kOwn, false},  // its process's share
            {20, kOther, true}, {20, kOther, true},
            {21, kOther, true}, {22, kOther, false},  // the other user's share
            {30, kOwn, true},   {31, kOwn, false},    // the total
    };
    for (const Case& c : cases) {
        std::unique_ptr<Admission::Ticket> ticket = admission.admit(c.pid, c.uid);
        EXPECT_EQ(ticket != nullptr, c.admitted) << "pid " << c.pid << " uid " << c.uid;
        if (ticket) held.push_back(std::move(ticket));
    }
    EXPECT_EQ(admission.admitted(), 7u);
    // A ticket that goes gives its place back to whoever asks next.
    held.erase(held.begin());
    held.push_back(admission.admit(10, kOwn));
    EXPECT_NE(held.back(), nullptr);
    EXPECT_EQ(admission.admitted(), 7u);
    held.clear();
    EXPECT_EQ(admission.admitted(), 0u);
}

}  // namespace
}  // namespace hwsched::runtime
