// A pool thread that keeps the connection it served and waits for its next
// request there: the other connections, and one-way work posted to the pool,
// are still served, even by a pool of one thread.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "echo_service.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::Event;
using hwsched::testing::MultiProcessTest;

class PoolSharing : public MultiProcessTest {
  protected:
    // An echo service served by one pool thread and no joined thread.
    void SetUp() override {
        MultiProcessTest::SetUp();
        service_ = spawnReady("echo_service", {"1"});
        ASSERT_NE(service_, nullptr);
        echo_.set(AServiceManager_checkService(kEchoInstance));
        ASSERT_NE(echo_.get(), nullptr);
    }

    // Runs body on a thread of its own (so on a connection of its own) and
    // waits for it with a bound. A body stuck in a call is freed by the
    // service's death, so the thread can always be joined.
    bool completesOnItsOwnConnection(const std::function<void()>& body) {
        Event done;
        std::thread thread([&] {
            body();
            done.notify();
        });
        const bool completed = done.waitFor();
        if (!completed) service_->kill(SIGKILL);
        thread.join();
        return completed;
    }

    ChildProcess* service_ = nullptr;
    ndk::SpAIBinder echo_;
};

int32_t recordsSoFar(AIBinder* echo) {
    ndk::ScopedAParcel reply;
    int32_t count = -1;
    if (call(echo, kRecords, [](AParcel*) { return STATUS_OK; }, &reply) != STATUS_OK ||
        AParcel_readInt32(reply.get(), &count) != STATUS_OK) {
        return -1;
    }
    return count;
}

TEST_F(PoolSharing, IdleKeptConnectionLeavesTheOnlyThreadToAnotherCallerAndToOneWayWork) {
    // The only pool thread serves this thread's call and keeps its
    // connection; this thread then calls nothing more.
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    ASSERT_EQ(callEcho(echo_.get(), 1, &status), 2);
    ASSERT_EQ(status, STATUS_OK);

    binder_status_t other = STATUS_UNKNOWN_ERROR;
    int32_t answer = 0;
    EXPECT_TRUE(completesOnItsOwnConnection(
            [&] { answer = callEcho(echo_.get(), 10, &other); }));
    EXPECT_EQ(other, STATUS_OK);
    EXPECT_EQ(answer, 11);

    // A one-way call is work posted to the pool while the thread keeps a
    // connection; the kept caller's next call still finds it run.
    status = STATUS_UNKNOWN_ERROR;
    ASSERT_EQ(callEcho(echo_.get(), 2, &status), 3);
    ndk::ScopedAParcel none;
    ASSERT_EQ(call(
                      echo_.get(), kRecord,
                      [](AParcel* in) {
                          binder_status_t s = AParcel_writeInt32(in, 0);
                          return s != STATUS_OK ? s : AParcel_writeInt32(in, 0);
                      },
                      &none, FLAG_ONEWAY),
              STATUS_OK);
    // It runs once the loop thread has read it: calls on the kept connection
    // until then must not keep it from running.
    const auto deadline = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
    int32_t records = 0;
    while ((records = recordsSoFar(echo_.get())) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(records, 1);
}

TEST_F(PoolSharing, CallerThatCallsWithoutPauseDoesNotStarveAnother) {
    std::atomic<bool> stop{false};
    std::atomic<int> chatty_failures{0};
    Event chatting;
    std::thread chatty([&] {
        for (int32_t n = 0; !stop.load(); ++n) {
            binder_status_t status = STATUS_UNKNOWN_ERROR;
            if (callEcho(echo_.get(), n, &status) != n + 1 || status != STATUS_OK) {
                ++chatty_failures;
                break;
            }
            // From its first answer on, the pool thread keeps its connection.
            if (n == 0) chatting.notify();
        }
        chatting.notify();
    });
    EXPECT_TRUE(chatting.waitFor());

    int answered = 0;
    const bool completed = completesOnItsOwnConnection([&] {
        for (int32_t i = 0; i < 100; ++i) {
            binder_status_t each = STATUS_UNKNOWN_ERROR;
            if (callEcho(echo_.get(), i, &each) == i + 1 && each == STATUS_OK) ++answered;
        }
    });
    stop = true;
    chatty.join();
    EXPECT_TRUE(completed);
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(chatty_failures.load(), 0);
}

}  // namespace
}  // namespace hwsched::runtime::testing
