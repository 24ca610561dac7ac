// Binder objects inside parcels across processes: callbacks, identity of
// proxies, reference counts, nested calls.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;

constexpr const char* kSecondInstance = "hwsched.test.IEcho/second";

// A client without a thread pool: it hands the service a callback, which
// the service calls back during the call. Reports the answer.
HWSCHED_TEST_ROLE(poolless_client) {
    ndk::SpAIBinder echo(AServiceManager_waitForService(kEchoInstance));
    if (echo.get() == nullptr) return 2;
    ndk::SpAIBinder callback = makeEcho();
    ndk::ScopedAParcel reply;
    binder_status_t status = call(
            echo.get(), kCallBack,
            [&](AParcel* in) {
                binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                return s != STATUS_OK ? s : AParcel_writeInt32(in, 5);
            },
            &reply);
    int32_t answer = 0;
    if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &answer);
    hwsched::testing::report(status == STATUS_OK ? std::to_string(answer)
                                                 : "status " + std::to_string(status));
    return 0;
}

// A client without a thread pool that leaves the service a callback and
// then makes no call at all: it waits for the parent's word in a read of
// its own, with no thread of the binder platform's serving.
HWSCHED_TEST_ROLE(poolless_holder) {
    ndk::SpAIBinder echo(AServiceManager_waitForService(kEchoInstance));
    if (echo.get() == nullptr) return 2;
    ndk::SpAIBinder callback = makeEcho();
    ndk::ScopedAParcel reply;
    const binder_status_t status =
            call(echo.get(), kHold, [&](AParcel* in) { return AParcel_writeStrongBinder(in, callback.get()); },
                 &reply);
    hwsched::testing::report(status == STATUS_OK ? "held" : "status " + std::to_string(status));
    // "records": how many one-way calls the callback received (waiting,
    // bounded, for the first), asked of the callback here, in this process.
    while (std::optional<std::string> command = hwsched::testing::readCommand()) {
        ndk::ScopedAParcel records;
        const binder_status_t asked =
                call(callback.get(), kRecordsAfter, [](AParcel* in) { return AParcel_writeInt32(in, 1); }, &records);
        int32_t count = 0;
        if (asked != STATUS_OK || AParcel_readInt32(records.get(), &count) != STATUS_OK) count = -1;
        hwsched::testing::report(std::to_string(count));
    }
    return 0;
}

// One binder in, the same binder back.
ndk::SpAIBinder passBack(AIBinder* echo, AIBinder* binder, binder_status_t* status) {
    ndk::ScopedAParcel reply;
    *status = call(echo, kPassBack,
                   [&](AParcel* in) { return AParcel_writeStrongBinder(in, binder); }, &reply);
    if (*status != STATUS_OK) return nullptr;
    AIBinder* back = nullptr;
    *status = AParcel_readStrongBinder(reply.get(), &back);
    return ndk::SpAIBinder(back);
}

// A new object made by the service, or null.
ndk::SpAIBinder makeRemote(AIBinder* echo) {
    ndk::ScopedAParcel reply;
    AIBinder* made = nullptr;
    if (call(echo, kMakeObject, [](AParcel*) { return STATUS_OK; }, &reply) != STATUS_OK ||
        AParcel_readStrongBinder(reply.get(), &made) != STATUS_OK) {
        return nullptr;
    }
    return ndk::SpAIBinder(made);
}

binder_status_t hold(AIBinder* echo, AIBinder* binder) {
    ndk::ScopedAParcel reply;
    return call(echo, kHold, [&](AParcel* in) { return AParcel_writeStrongBinder(in, binder); },
                &reply);
}

int32_t callWithInt(AIBinder* echo, transaction_code_t code, int32_t n, binder_status_t* status) {
    ndk::ScopedAParcel reply;
    *status = call(echo, code, [&](AParcel* in) { return AParcel_writeInt32(in, n); }, &reply);
    int32_t answer = 0;
    if (*status == STATUS_OK) *status = AParcel_readInt32(reply.get(), &answer);
    return answer;
}

class ObjectsAcrossProcesses : public MultiProcessTest {
  protected:
    ndk::SpAIBinder startService(const char* instance = kEchoInstance) {
        service_ = spawnReady("echo_service", {"4", instance});
        if (service_ == nullptr) return nullptr;
        return ndk::SpAIBinder(AServiceManager_checkService(instance));
    }
    ChildProcess* service_ = nullptr;
};

TEST_F(ObjectsAcrossProcesses, CallbackIsCalledBackDuringAndAfterTheCall) {
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::SpAIBinder callback = makeEcho();

    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(
                      echo.get(), kCallBack,
                      [&](AParcel* in) {
                          binder_status_t s = AParcel_writeStrongBinder(in, callback.get());
                          return s != STATUS_OK ? s : AParcel_writeInt32(in, 5);
                      },
                      &reply),
              STATUS_OK);
    int32_t answer = 0;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &answer), STATUS_OK);
    EXPECT_EQ(answer, 6);

    // Kept by the service, and called later from a call of its own and from
    // a thread that serves nothing.
    ASSERT_EQ(hold(echo.get(), callback.get()), STATUS_OK);
    binder_status_t status = STATUS_OK;
    EXPECT_EQ(callWithInt(echo.get(), kCallHeld, 10, &status), 11);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(callWithInt(echo.get(), kCallHeldFromOwnThread, 20, &status), 21);
    EXPECT_EQ(status, STATUS_OK);
}

TEST_F(ObjectsAcrossProcesses, NestedCallReachesAProcessThatHasNoPool) {
    ASSERT_NE(startService().get(), nullptr);
    ChildProcess& client = spawn("poolless_client");
    EXPECT_EQ(client.readLine(), "6");
    std::optional<int> exit = client.waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(ChildProcess::describe(*exit), "exit 0");
}

// What binder_process.h says of a process with no pool, while it makes no
// call of its own: a one-way call on its callback reaches it (the runtime's
// own thread runs it), and a two-way call fails at once with a clear status,
// from a thread serving another client and from one that serves nothing.
TEST_F(ObjectsAcrossProcesses, ACallbackOfAProcessWithoutAPoolTakesOneWayCallsAndRefusesTwoWayOnes) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ChildProcess& client = spawn("poolless_holder");
    ASSERT_EQ(client.readLine(), "held");

    binder_status_t status = STATUS_OK;
    EXPECT_EQ(callWithInt(echo.get(), kRecordToHeld, 1, &status), 1);
    EXPECT_EQ(status, STATUS_OK);
    client.sendLine("records");
    EXPECT_EQ(client.readLine(), "1");

    (void)callWithInt(echo.get(), kCallHeld, 10, &status);
    EXPECT_EQ(status, STATUS_INVALID_OPERATION);
    (void)callWithInt(echo.get(), kCallHeldFromOwnThread, 20, &status);
    EXPECT_EQ(status, STATUS_INVALID_OPERATION);

    client.closeCommands();
    std::optional<int> exit = client.waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(ChildProcess::describe(*exit), "exit 0");
}

TEST_F(ObjectsAcrossProcesses, SameRemoteObjectIsOneProxyAndOwnObjectComesBackLocal) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::SpAIBinder again(AServiceManager_checkService(kEchoInstance));
    EXPECT_EQ(again.get(), echo.get());

    binder_status_t status = STATUS_OK;
    EXPECT_EQ(passBack(echo.get(), echo.get(), &status).get(), echo.get());
    EXPECT_EQ(status, STATUS_OK);

    ndk::SpAIBinder local = makeEcho();
    ndk::SpAIBinder back = passBack(echo.get(), local.get(), &status);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(back.get(), local.get());
    EXPECT_FALSE(AIBinder_isRemote(back.get()));

    // An object made by the service arrives as a new proxy, the same one on
    // every later arrival.
    ndk::SpAIBinder object = makeRemote(echo.get());
    ASSERT_NE(object.get(), nullptr);
    EXPECT_NE(object.get(), echo.get());
    EXPECT_TRUE(AIBinder_isRemote(object.get()));
    EXPECT_EQ(passBack(echo.get(), object.get(), &status).get(), object.get());
    EXPECT_EQ(callEcho(object.get(), 1, &status), 2);

    // A null binder arrives as null.
    EXPECT_EQ(passBack(echo.get(), nullptr, &status).get(), nullptr);
    EXPECT_EQ(status, STATUS_OK);
}

TEST_F(ObjectsAcrossProcesses, ObjectLivesWhileAPeerHoldsItAndIsDestroyedOnceAfterRelease) {
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    const int before = destroyed().count();
    {
        ndk::SpAIBinder object = makeEcho();
        ASSERT_EQ(hold(echo.get(), object.get()), STATUS_OK);
    }
    // Our last reference is gone; the service's keeps the object alive.
    binder_status_t status = STATUS_OK;
    EXPECT_EQ(callWithInt(echo.get(), kCallHeldFromOwnThread, 1, &status), 2);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(destroyed().count(), before);

    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(echo.get(), kDrop, [](AParcel*) { return STATUS_OK; }, &reply), STATUS_OK);
    ASSERT_TRUE(destroyed().waitFor(before + 1));
    // A round trip later, still exactly once.
    EXPECT_EQ(callEcho(echo.get(), 1, &status), 2);
    EXPECT_EQ(destroyed().count(), before + 1);
}

TEST_F(ObjectsAcrossProcesses, ObjectHeldByAKilledPeerIsDestroyedOnce) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    const int before = destroyed().count();
    {
        ndk::SpAIBinder object = makeEcho();
        ASSERT_EQ(hold(echo.get(), object.get()), STATUS_OK);
    }
    EXPECT_EQ(destroyed().count(), before);
    service_->kill(SIGKILL);
    ASSERT_TRUE(service_->waitExit());
    ASSERT_TRUE(destroyed().waitFor(before + 1));
    EXPECT_EQ(destroyed().count(), before + 1);
}

TEST_F(ObjectsAcrossProcesses, WeakReferenceToAProxyPromotesWhileTheProxyLives) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(echo.get()));
    EXPECT_EQ(weak.promote().get(), echo.get());
    echo.set(nullptr);
    EXPECT_EQ(weak.promote().get(), nullptr);
    // A new lookup makes a new proxy that works.
    ndk::SpAIBinder again(AServiceManager_checkService(kEchoInstance));
    binder_status_t status = STATUS_OK;
    EXPECT_EQ(callEcho(again.get(), 3, &status), 4);
}

void countDeath(void* cookie) { static_cast<hwsched::testing::Counter*>(cookie)->arrive(); }

TEST_F(ObjectsAcrossProcesses, DeathOfAnObjectFromAParcelReachesItsRecipient) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::SpAIBinder object = makeRemote(echo.get());
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(countDeath));
    hwsched::testing::Counter died;
    ASSERT_EQ(AIBinder_linkToDeath(object.get(), recipient.get(), &died), STATUS_OK);
    service_->kill(SIGKILL);
    ASSERT_TRUE(died.waitFor(1));
    EXPECT_FALSE(AIBinder_isAlive(object.get()));
}

TEST_F(ObjectsAcrossProcesses, ProxyOfAThirdProcessPassesOnAndComesBackAsTheSameProxy) {
    ndk::SpAIBinder first = startService();
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(spawnReady("echo_service", {"2", kSecondInstance}), nullptr);
    ndk::SpAIBinder second(AServiceManager_checkService(kSecondInstance));
    ASSERT_NE(second.get(), nullptr);
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    EXPECT_EQ(passBack(first.get(), second.get(), &status).get(), second.get());
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(callEcho(first.get(), 1, &status), 2);
    EXPECT_EQ(callEcho(second.get(), 2, &status), 3);
}

TEST_F(ObjectsAcrossProcesses, ManyThreadsPassObjectsAtOnce) {
    ABinderProcess_startThreadPool();
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    const int before = destroyed().count();
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                ndk::SpAIBinder local = makeEcho();
                binder_status_t status = STATUS_OK;
                const bool same_local = passBack(echo.get(), local.get(), &status).get() ==
                                        local.get();
                const bool same_remote =
                        passBack(echo.get(), echo.get(), &status).get() == echo.get();
                if (same_local && same_remote && status == STATUS_OK) ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), kThreads * kEach);
    // Every object went back to its one holder, us, and is gone with it.
    ASSERT_TRUE(destroyed().waitFor(before + kThreads * kEach));
}

TEST_F(ObjectsAcrossProcesses, DeepNestingStopsAtItsLimitWithAClearStatus) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    ndk::SpAIBinder local = makeEcho();
    auto recurse = [&](int32_t n, binder_status_t* status) {
        ndk::ScopedAParcel reply;
        *status = call(
                echo.get(), kRecurse,
                [&](AParcel* in) {
                    binder_status_t s = AParcel_writeStrongBinder(in, local.get());
                    return s != STATUS_OK ? s : AParcel_writeInt32(in, n);
                },
                &reply);
        int32_t answer = -1;
        if (*status == STATUS_OK) *status = AParcel_readInt32(reply.get(), &answer);
        return answer;
    };
    // Calls back and forth on one thread of each side, without a pool here.
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    EXPECT_EQ(recurse(12, &status), 12);
    EXPECT_EQ(status, STATUS_OK);
    recurse(1000, &status);
    EXPECT_EQ(status, STATUS_FAILED_TRANSACTION);
    // Both sides unwound: the next call is served.
    EXPECT_EQ(callEcho(echo.get(), 1, &status), 2);
}

// A client that takes an object made by the parent, then waits to be
// killed.
HWSCHED_TEST_ROLE(holding_client) {
    ndk::SpAIBinder echo(AServiceManager_waitForService(kEchoInstance));
    if (echo.get() == nullptr) return 2;
    ndk::ScopedAParcel reply;
    if (call(echo.get(), kMakeObject, [](AParcel*) { return STATUS_OK; }, &reply) != STATUS_OK) {
        return 3;
    }
    AIBinder* made = nullptr;
    if (AParcel_readStrongBinder(reply.get(), &made) != STATUS_OK || made == nullptr) return 4;
    ndk::SpAIBinder held(made);
    hwsched::testing::reportReady();
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

TEST_F(ObjectsAcrossProcesses, ServiceDropsWhatAKilledClientHeld) {
    // This process serves; the client holds the only reference to an object
    // made here for it.
    ndk::SpAIBinder echo = makeEcho();
    ASSERT_EQ(AServiceManager_addService(echo.get(), kEchoInstance), EX_NONE);
    ABinderProcess_startThreadPool();
    const int before = destroyed().count();
    ChildProcess* client = spawnReady("holding_client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(destroyed().count(), before);
    client->kill(SIGKILL);
    ASSERT_TRUE(client->waitExit());
    ASSERT_TRUE(destroyed().waitFor(before + 1));
    EXPECT_EQ(AServiceManager_removeService(kEchoInstance), EX_NONE);
}

}  // namespace
}  // namespace hwsched::runtime::testing
