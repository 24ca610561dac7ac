// A service and its clients in separate processes: calls and replies, the
// pool, one-way order, calling identity, dump, limits, and death.

#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "os/unique_fd.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;

// Serves one echo object until the parent goes. args: the pool size, the
// instance name (default kEchoInstance).
HWSCHED_TEST_ROLE(echo_service) {
    if (!args.empty()) ABinderProcess_setThreadPoolMaxThreadCount(std::stoul(args[0]));
    const std::string instance = args.size() > 1 ? args[1] : kEchoInstance;
    ndk::SpAIBinder echo = makeEcho();
    if (AServiceManager_addService(echo.get(), instance.c_str()) != EX_NONE) return 2;
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

// Reports what the pool-size setting answers before and after the start.
HWSCHED_TEST_ROLE(pool_settings) {
    std::string answers;
    answers += ABinderProcess_setThreadPoolMaxThreadCount(65) ? "1" : "0";
    answers += ABinderProcess_setThreadPoolMaxThreadCount(0) ? "1" : "0";
    answers += ABinderProcess_setThreadPoolMaxThreadCount(2) ? "1" : "0";
    ABinderProcess_startThreadPool();
    answers += ABinderProcess_setThreadPoolMaxThreadCount(3) ? "1" : "0";
    hwsched::testing::report(answers);
    return 0;
}

class CrossProcess : public MultiProcessTest {
  protected:
    ndk::SpAIBinder startService(const std::vector<std::string>& args = {}) {
        service_ = spawnReady("echo_service", args);
        if (service_ == nullptr) return nullptr;
        return ndk::SpAIBinder(AServiceManager_checkService(kEchoInstance));
    }
    ChildProcess* service_ = nullptr;
};

TEST_F(CrossProcess, TwoWayCallRunsInTheServiceAndBringsItsReplyBack) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(echo.get()));
    EXPECT_TRUE(AIBinder_isAlive(echo.get()));
    EXPECT_EQ(AIBinder_getUserData(echo.get()), nullptr);

    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::string text = "hello across";
    EXPECT_EQ(callEcho(echo.get(), 41, &status, &text), 42);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(text, "hello across");
    EXPECT_EQ(AIBinder_ping(echo.get()), STATUS_OK);

    // Flags besides one-way travel and change nothing.
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(
                      echo.get(), kEcho,
                      [](AParcel* in) {
                          binder_status_t s = AParcel_writeInt32(in, 1);
                          return s != STATUS_OK ? s : AParcel_writeString(in, "x", 1);
                      },
                      &reply, FLAG_PRIVATE_VENDOR),
              STATUS_OK);
}

TEST_F(CrossProcess, RepeatedLookupsShareOneSessionThatStaysAlive) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    for (int i = 0; i < 50; ++i) {
        ndk::SpAIBinder again(AServiceManager_checkService(kEchoInstance));
        ASSERT_EQ(again.get(), echo.get()) << i;
    }
    // The lookups' own connections are gone; none of their ends read as
    // the end of this process.
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    EXPECT_EQ(callEcho(echo.get(), 1, &status), 2);
    EXPECT_TRUE(AIBinder_isAlive(echo.get()));
    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(echo.get(), kRecordsAfter, [](AParcel* in) { return AParcel_writeInt32(in, 0); },
                   &reply),
              STATUS_OK);
}

TEST_F(CrossProcess, ProxyTakesOnlyTheClassOfTheRemoteObject) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    const AIBinder_Class* other = AIBinder_Class_define(
            "hwsched.test.IOther", [](void*) -> void* { return nullptr; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_OK;
            });
    EXPECT_FALSE(AIBinder_associateClass(echo.get(), other));
    EXPECT_TRUE(AIBinder_associateClass(echo.get(), echoClass()));
}

TEST_F(CrossProcess, UnknownCodeComesBackAsUnknownTransaction) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(echo.get(), 999, [](AParcel*) { return STATUS_OK; }, &reply),
              STATUS_UNKNOWN_TRANSACTION);
}

TEST_F(CrossProcess, CallsFromManyThreadsRunInParallelOnThePoolAndNoneIsLost) {
    constexpr int kPool = 4;
    ndk::SpAIBinder echo = startService({std::to_string(kPool)});
    ASSERT_NE(echo.get(), nullptr);

    // kPool callers meet inside the service: only a pool that runs them at
    // once lets them.
    std::vector<std::thread> threads;
    std::atomic<int> met{0};
    for (int i = 0; i < kPool; ++i) {
        threads.emplace_back([&] {
            ndk::ScopedAParcel reply;
            int32_t answer = 0;
            if (call(echo.get(), kRendezvous,
                     [&](AParcel* in) { return AParcel_writeInt32(in, kPool); },
                     &reply) == STATUS_OK &&
                AParcel_readInt32(reply.get(), &answer) == STATUS_OK && answer == 1) {
                ++met;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(met.load(), kPool);

    // More callers than threads: they wait, and every call is answered.
    threads.clear();
    std::atomic<int> answered{0};
    for (int t = 0; t < 3 * kPool; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                binder_status_t status = STATUS_OK;
                if (callEcho(echo.get(), t * 1000 + i, &status) == t * 1000 + i + 1 &&
                    status == STATUS_OK) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 3 * kPool * 50);
}

TEST_F(CrossProcess, PoolSizeIsSetWithinItsLimitAndOnlyBeforeThePoolStarts) {
    ChildProcess& child = spawn("pool_settings");
    // Above the limit: no; within it: yes; once started: no.
    EXPECT_EQ(child.readLine(), "0110");
}

TEST_F(CrossProcess, OneWayCallsRunOneAtATimeInTheOrderTheyWereSent) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    constexpr int kSenders = 4, kEach = 200;
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            for (int sequence = 0; sequence < kEach; ++sequence) {
                ndk::ScopedAParcel reply;
                if (call(
                            echo.get(), kRecord,
                            [&](AParcel* in) {
                                binder_status_t s = AParcel_writeInt32(in, sender);
                                return s != STATUS_OK ? s : AParcel_writeInt32(in, sequence);
                            },
                            &reply, FLAG_ONEWAY) == STATUS_OK) {
                    ++accepted;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(accepted.load(), kSenders * kEach);

    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(echo.get(), kRecordsAfter,
                   [&](AParcel* in) { return AParcel_writeInt32(in, kSenders * kEach); },
                   &reply),
              STATUS_OK);
    int32_t count = 0, in_order = 0;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &count), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &in_order), STATUS_OK);
    EXPECT_EQ(count, kSenders * kEach);
    EXPECT_EQ(in_order, 1);
}

TEST_F(CrossProcess, CallingIdentityIsThePeersInsideATransactionAndOursOutside) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(echo.get(), kWhoCalls, [](AParcel*) { return STATUS_OK; }, &reply), STATUS_OK);
    int32_t uid = -1, pid = -1;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &uid), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &pid), STATUS_OK);
    EXPECT_EQ(uid, static_cast<int32_t>(::getuid()));
    EXPECT_EQ(pid, static_cast<int32_t>(::getpid()));
    EXPECT_NE(pid, service_->pid());
    EXPECT_EQ(AIBinder_getCallingPid(), ::getpid());
    EXPECT_EQ(AIBinder_getCallingUid(), ::getuid());
}

TEST_F(CrossProcess, DumpRunsInTheServiceAndWritesToTheCallersDescriptor) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd read_end(fds[0]), write_end(fds[1]);
    const char* args[] = {"--all", "now"};
    ASSERT_EQ(AIBinder_dump(echo.get(), write_end.get(), args, 2), STATUS_OK);
    write_end.reset();
    char buffer[64] = {};
    ASSERT_TRUE(hwsched::testing::waitReadable(read_end.get()));
    const ssize_t n = ::read(read_end.get(), buffer, sizeof(buffer) - 1);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "echo dump --all now\n");
}

TEST_F(CrossProcess, TransactionLargerThanTheLimitFailsOnTheSenderAndNothingBreaks) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    const std::string big(1u << 20, 'x');
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(
                      echo.get(), kEcho,
                      [&](AParcel* in) {
                          return AParcel_writeString(in, big.data(),
                                                     static_cast<int32_t>(big.size()));
                      },
                      &reply),
              STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(call(
                      echo.get(), kRecord,
                      [&](AParcel* in) {
                          return AParcel_writeString(in, big.data(),
                                                     static_cast<int32_t>(big.size()));
                      },
                      &reply, FLAG_ONEWAY),
              STATUS_FAILED_TRANSACTION);

    // Just under the limit travels.
    std::string large(1000 * 1000, 'y');
    binder_status_t status = STATUS_OK;
    EXPECT_EQ(callEcho(echo.get(), 7, &status, &large), 8);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(large.size(), 1000u * 1000u);
}

std::string patternedText(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 251 + (i >> 12));
    return text;
}

// Large payloads stay where they were received when nothing follows their
// frame; smaller ones are copied. Sizes on both sides of each point where the
// path changes (the payload's take-over size, the connection's first buffer,
// the largest buffer a connection keeps), up and down again so that storage
// a larger frame left is reused by a smaller one.
TEST_F(CrossProcess, LargePayloadsComeBackByteExactOnEitherSideOfEverySizeThatChangesTheirPath) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    // kEcho's parcel is an int32, the string's size, then its padded bytes;
    // its frame adds 40 bytes (request) or 32 (reply) of header.
    const std::vector<size_t> sizes = {4084,  4088,   4089,   65488,  65489,  65496, 65497,
                                       65536, 262096, 262097, 262104, 262105, 300000};
    std::vector<size_t> order = sizes;
    order.insert(order.end(), sizes.rbegin(), sizes.rend());
    for (size_t size : order) {
        SCOPED_TRACE(size);
        const std::string sent = patternedText(size, static_cast<char>('a' + size % 7));
        std::string text = sent;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        EXPECT_EQ(callEcho(echo.get(), static_cast<int32_t>(size), &status, &text),
                  static_cast<int32_t>(size) + 1);
        ASSERT_EQ(status, STATUS_OK);
        EXPECT_TRUE(text == sent);
    }
}

// A large payload beside an object (its class descriptor travels in the
// frame ahead of the payload), through a nested call back into the waiting
// caller and the replies of both.
TEST_F(CrossProcess, LargePayloadWithAnObjectSurvivesANestedCallBackIntoTheCaller) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::SpAIBinder callback = makeEcho();
    for (size_t size : {4088u, 70000u, 5000u}) {
        SCOPED_TRACE(size);
        const std::string sent = patternedText(size, 'k');
        ndk::ScopedAParcel reply;
        ASSERT_EQ(call(
                          echo.get(), kBounce,
                          [&](AParcel* in) {
                              binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                              if (s != STATUS_OK) return s;
                              return AParcel_writeString(in, sent.data(),
                                                         static_cast<int32_t>(sent.size()));
                          },
                          &reply),
                  STATUS_OK);
        AIBinder* back = nullptr;
        ASSERT_EQ(AParcel_readStrongBinder(reply.get(), &back), STATUS_OK);
        ndk::SpAIBinder held(back);
        EXPECT_EQ(back, callback.get());
        std::string text;
        ASSERT_EQ(ndk::AParcel_readData(reply.get(), &text), STATUS_OK);
        EXPECT_TRUE(text == sent);
    }
}

// The recipient's cookie: counts its calls.
struct DeathCounter {
    hwsched::testing::Counter died;
};

void onDied(void* cookie) { static_cast<DeathCounter*>(cookie)->died.arrive(); }

TEST_F(CrossProcess, KilledServiceEndsPendingAndLaterCallsWithDeadObject) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onDied));
    DeathCounter counter;
    ASSERT_EQ(AIBinder_linkToDeath(echo.get(), recipient.get(), &counter), STATUS_OK);

    std::atomic<binder_status_t> pending{STATUS_OK};
    hwsched::testing::Event returned;
    std::thread caller([&] {
        ndk::ScopedAParcel reply;
        pending = call(echo.get(), kBlock, [](AParcel*) { return STATUS_OK; }, &reply);
        returned.notify();
    });
    ASSERT_EQ(service_->readLine(), "blocked");
    service_->kill(SIGKILL);
    ASSERT_TRUE(service_->waitExit());
    ASSERT_TRUE(returned.waitFor());
    caller.join();
    EXPECT_EQ(pending.load(), STATUS_DEAD_OBJECT);

    EXPECT_FALSE(AIBinder_isAlive(echo.get()));
    EXPECT_EQ(AIBinder_ping(echo.get()), STATUS_DEAD_OBJECT);
    binder_status_t status = STATUS_OK;
    callEcho(echo.get(), 1, &status);
    EXPECT_EQ(status, STATUS_DEAD_OBJECT);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(echo.get(), kRecord, [](AParcel*) { return STATUS_OK; }, &reply, FLAG_ONEWAY),
              STATUS_DEAD_OBJECT);

    ASSERT_TRUE(counter.died.waitFor(1));
    EXPECT_EQ(AIBinder_linkToDeath(echo.get(), recipient.get(), &counter), STATUS_DEAD_OBJECT);
    EXPECT_EQ(counter.died.count(), 1);
}

TEST_F(CrossProcess, UnlinkedRecipientIsNotCalled) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onDied));
    DeathCounter unlinked, linked;
    ASSERT_EQ(AIBinder_linkToDeath(echo.get(), recipient.get(), &unlinked), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(echo.get(), recipient.get(), &linked), STATUS_OK);
    ASSERT_EQ(AIBinder_unlinkToDeath(echo.get(), recipient.get(), &unlinked), STATUS_OK);
    EXPECT_EQ(AIBinder_unlinkToDeath(echo.get(), recipient.get(), &unlinked),
              STATUS_NAME_NOT_FOUND);
    service_->kill(SIGKILL);
    ASSERT_TRUE(linked.died.waitFor(1));
    EXPECT_EQ(unlinked.died.count(), 0);
}

// The recipient's cookie that also says which thread ran the notice.
struct DeathWitness {
    hwsched::testing::Counter died;
    std::atomic<bool> onLinkingThread{false};
    std::thread::id linker = std::this_thread::get_id();
};

void onDiedWitnessed(void* cookie) {
    auto* witness = static_cast<DeathWitness*>(cookie);
    if (std::this_thread::get_id() == witness->linker) witness->onLinkingThread = true;
    witness->died.arrive();
}

// What binder_ibinder.h says of a link's lifetime. The notices of one dead
// process run one after another on the runtime's thread, in one pass over
// its proxies, so once the kept recipient's notice has run, every notice
// that was to come has run too.
TEST_F(CrossProcess, DeathNoticesRunOffTheLinkingThreadAndNeitherADeletedRecipientNorADroppedProxyGetsOne) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::ScopedAParcel made;
    AIBinder* object = nullptr;
    ASSERT_EQ(call(echo.get(), kMakeObject, [](AParcel*) { return STATUS_OK; }, &made), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(made.get(), &object), STATUS_OK);
    ndk::SpAIBinder second(object);

    DeathWitness deleted, dropped, kept;
    // Deleted while linked: its link still holds it, and it gets no notice.
    AIBinder_DeathRecipient* gone = AIBinder_DeathRecipient_new(onDiedWitnessed);
    ASSERT_EQ(AIBinder_linkToDeath(echo.get(), gone, &deleted), STATUS_OK);
    AIBinder_DeathRecipient_delete(gone);
    // Linked to a proxy whose last reference then goes: the link goes with it.
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onDiedWitnessed));
    ASSERT_EQ(AIBinder_linkToDeath(second.get(), recipient.get(), &dropped), STATUS_OK);
    second = nullptr;
    made = ndk::ScopedAParcel();  // the reply held a reference of its own
    ASSERT_EQ(AIBinder_linkToDeath(echo.get(), recipient.get(), &kept), STATUS_OK);

    service_->kill(SIGKILL);
    ASSERT_TRUE(kept.died.waitFor(1));
    EXPECT_FALSE(kept.onLinkingThread.load());
    EXPECT_EQ(deleted.died.count(), 0);
    EXPECT_EQ(dropped.died.count(), 0);
    EXPECT_EQ(kept.died.count(), 1);
}

}  // namespace
}  // namespace hwsched::runtime::testing
