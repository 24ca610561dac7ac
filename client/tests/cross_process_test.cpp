/*
 * The client side end to end: a client in this process, services in a child
 * process found through the registry.
 *
 * The child serves two objects of the interface:
 *  - "real": a service implementation on BnSchedAidlInterface, which reports
 *    each one-way call it receives to the parent, line by line;
 *  - "scripted": a bare binder of the interface's descriptor that answers the
 *    version and hash queries with values given to the child (or does not
 *    know them), does not know the three operations, and counts every
 *    transaction, so that the tests see what the proxy's caches save. It also
 *    echoes a binder back and keeps it, to send an object to the child and
 *    home again.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>

#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/multiprocess_test.h"
#include "support/role.h"

namespace hwsched_test {
namespace {

using aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterfaceDefault;

// The child registers its objects under these two names and bind() waits for them, so both
// processes must take them from here.
constexpr const char kRealInstance[] = "vendor.zelto.hardware.hwsched.ISchedAidlInterface/real";
constexpr const char kScriptedInstance[] =
        "vendor.zelto.hardware.hwsched.ISchedAidlInterface/scripted";

/* Codes of the scripted service's own, outside the interface's table. */
constexpr transaction_code_t kCountCode = 0x00FFFF00;  // int32 code -> int32 count
constexpr transaction_code_t kEchoCode = 0x00FFFF01;   // binder -> the same binder

/* An answer that the scripted service gives as "code not known". */
constexpr const char kUnknown[] = "unknown";

// Sent by RealService for the query "refuse" and compared in the parent, so both sides share this
// constant.
constexpr int32_t kRefusedError = 5;

// The child registers one as the "real" service. The last test also makes one in the parent, just
// as an object to send away and get back; none of its operations run there.
class RealService : public BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t time, const std::string& name, int32_t source) override {
        // The parent compares the whole line, so the order and the single spaces are part of the
        // contract. An empty name leaves two spaces in a row, as in "cur_time -9000000000  3".
        hwsched::testing::report("cur_time " + std::to_string(time) + " " + name + " " +
                                 std::to_string(source));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus get_sched_data(const std::string& query, std::string* result) override {
        if (query == "refuse") {
            // Returns before *result is assigned. The error code and the message travel in the
            // status header, and no result follows them.
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kRefusedError, "no");
        }
        *result = "data for " + query;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus sched_msg(int32_t kind, const std::string& text, int32_t value) override {
        hwsched::testing::report("sched_msg " + std::to_string(kind) + " " + text + " " +
                                 std::to_string(value));
        return ndk::ScopedAStatus::ok();
    }
};

/* State of the scripted service, in the child. */
struct Script {
    // The two answers are set before the thread pool starts and are only read afterwards, so they
    // are used without the mutex.
    std::string version;
    std::string hash;
    // Guards `counts` and `kept`, which several binder threads may change at the same time.
    std::mutex mutex;
    std::map<transaction_code_t, int32_t> counts;
    /* Binders that came in for an echo, kept as a service keeps a callback. */
    std::vector<ndk::SpAIBinder> kept;
};
// The transact callback is a plain function and the scripted binder has no user data, so its state
// is reached through this pointer. It is set before the binder exists and is not deleted, so a
// late call still finds it.
Script* gScript = nullptr;

binder_status_t writeOkThen(AParcel* reply) {
    // Proxies read a status header before any result, so the version and hash answers must begin
    // with an OK one. The caller appends its value only if this write succeeded.
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    return AParcel_writeStatusHeader(reply, ok.get());
}

// The returned status becomes the transport status at the caller. STATUS_UNKNOWN_TRANSACTION is
// therefore what makes runProxyCall look for a default implementation.
binder_status_t scriptedTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                 AParcel* out) {
    {
        // The lock ends with this block because the count and echo cases below lock the same mutex
        // again, and std::mutex would deadlock on a second lock by one thread.
        std::lock_guard<std::mutex> lock(gScript->mutex);
        // Counted before the answer is chosen, so queries that end as unknown are included. A code
        // seen for the first time starts at 0.
        ++gScript->counts[code];
    }
    switch (code) {
        case ISchedAidlInterface::TRANSACTION_getInterfaceVersion: {
            if (gScript->version == kUnknown) return STATUS_UNKNOWN_TRANSACTION;
            binder_status_t ret = writeOkThen(out);
            if (ret != STATUS_OK) return ret;
            return AParcel_writeInt32(out, static_cast<int32_t>(std::stol(gScript->version)));
        }
        case ISchedAidlInterface::TRANSACTION_getInterfaceHash: {
            if (gScript->hash == kUnknown) return STATUS_UNKNOWN_TRANSACTION;
            binder_status_t ret = writeOkThen(out);
            if (ret != STATUS_OK) return ret;
            // The length leaves out the terminator. For an empty hash, data() is still not null,
            // so an empty string is sent and not a null one.
            return AParcel_writeString(out, gScript->hash.data(),
                                       static_cast<int32_t>(gScript->hash.size()));
        }
        case kCountCode: {
            int32_t asked = 0;
            binder_status_t ret = AParcel_readInt32(in, &asked);
            if (ret != STATUS_OK) return ret;
            std::lock_guard<std::mutex> lock(gScript->mutex);
            // No status header goes in front, because countAtService reads the number directly. A
            // code that was never received gives 0.
            return AParcel_writeInt32(out, gScript->counts[static_cast<transaction_code_t>(asked)]);
        }
        case kEchoCode: {
            ndk::SpAIBinder binder;
            binder_status_t ret = AParcel_readStrongBinder(in, binder.getR());
            if (ret != STATUS_OK) return ret;
            // Must come before the move below, which empties `binder`; in the other order a null
            // binder would be echoed.
            ret = AParcel_writeStrongBinder(out, binder.get());
            std::lock_guard<std::mutex> lock(gScript->mutex);
            // The reference outlives the transaction, so the child still holds the sender's object
            // after the reply has gone out.
            gScript->kept.push_back(std::move(binder));
            return ret;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

/* args: the version answer and the hash answer of the scripted service, each
 * a value or "unknown". */
HWSCHED_TEST_ROLE(sched_services) {
    // Each failing step of the setup has its own exit value, 2 to 5, which tells where the child
    // stopped.
    if (args.size() != 2) return 2;
    gScript = new Script{args[0], args[1], {}, {}, {}};
    // With the interface's own descriptor, the client's fromBinder accepts this binder, although
    // no BnSchedAidlInterface stands behind it.
    AIBinder_Class* scriptedClass = AIBinder_Class_define(
            ISchedAidlInterface::descriptor, [](void* a) { return a; }, [](void*) {},
            scriptedTransact);
    if (scriptedClass == nullptr) return 3;
    ndk::SpAIBinder scripted(AIBinder_new(scriptedClass, nullptr));
    std::shared_ptr<RealService> real = ndk::SharedRefBase::make<RealService>();

    // Started before the names are registered, so that threads are there to serve a client as soon
    // as it finds a service.
    ABinderProcess_startThreadPool();
    if (AServiceManager_addService(real->asBinder().get(), kRealInstance) != EX_NONE) return 4;
    if (AServiceManager_addService(scripted.get(), kScriptedInstance) != EX_NONE) return 5;
    // Reported after both registrations, so a parent that has waited for this can bind either
    // name.
    hwsched::testing::reportReady();
    // Keeps the main thread here, and with it the locals that own both services, while binder
    // threads do the serving. What a command says does not matter; the role ends when
    // readCommand() returns false.
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

class ClientCrossProcessTest : public hwsched::testing::MultiProcessTest {
  protected:
    /* Starts the services; version and hash are the scripted answers. */
    void startServices(const std::string& version, const std::string& hash) {
        services = spawnReady("sched_services", {version, hash});
        // ASSERT returns from this helper only, so tests call it inside ASSERT_NO_FATAL_FAILURE to
        // stop as well.
        ASSERT_NE(services, nullptr);
    }

    static std::shared_ptr<ISchedAidlInterface> bind(const char* instance) {
        // Waits until the name is registered and returns a counted reference, which SpAIBinder
        // takes over. If it is null, fromBinder gives a null object, which the calling tests check
        // for.
        ndk::SpAIBinder binder(AServiceManager_waitForService(instance));
        EXPECT_NE(binder.get(), nullptr) << instance;
        return ISchedAidlInterface::fromBinder(binder);
    }

    /* How many transactions of `code` the scripted service has received. */
    static int32_t countAtService(ISchedAidlInterface& scripted, transaction_code_t code) {
        // Goes to the binder directly and not through a proxy operation, so no cache is involved.
        // The question is counted under kCountCode and leaves the count asked for unchanged.
        ndk::SpAIBinder binder = scripted.asBinder();
        ndk::ScopedAParcel request;
        ndk::ScopedAParcel reply;
        // No real count is negative, so a failed read cannot pass for an answer.
        int32_t count = -1;
        // Needs a binder that already has a class; fromBinder associated it when the proxy was
        // made.
        EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), request.getR()), STATUS_OK);
        EXPECT_EQ(AParcel_writeInt32(request.get(), static_cast<int32_t>(code)), STATUS_OK);
        EXPECT_EQ(AIBinder_transact(binder.get(), kCountCode, request.getR(), reply.getR(),
                                    FLAG_PRIVATE_VENDOR),
                  STATUS_OK);
        EXPECT_EQ(AParcel_readInt32(reply.get(), &count), STATUS_OK);
        return count;
    }

    // Null until startServices has run; each further call replaces it.
    hwsched::testing::ChildProcess* services = nullptr;
};

constexpr transaction_code_t kVersionCode = ISchedAidlInterface::TRANSACTION_getInterfaceVersion;
constexpr transaction_code_t kHashCode = ISchedAidlInterface::TRANSACTION_getInterfaceHash;

TEST_F(ClientCrossProcessTest, CallsOnAServiceInAnotherProcessCarryTheirArgumentsAndAnswers) {
    ASSERT_NO_FATAL_FAILURE(startServices("1", ISchedAidlInterface::hash));
    std::shared_ptr<ISchedAidlInterface> sched = bind(kRealInstance);
    ASSERT_NE(sched, nullptr);
    EXPECT_TRUE(sched->isRemote());

    std::string result;
    ASSERT_TRUE(sched->get_sched_data("now", &result).isOk());
    EXPECT_EQ(result, "data for now");

    // One-way calls return once accepted; the service reports what it got.
    EXPECT_TRUE(sched->cur_time(-9000000000, "", 3).isOk());
    // The one-way call may return before the service has run it; reading the line waits for the
    // child's report.
    EXPECT_EQ(services->readLine(), "cur_time -9000000000  3");
    EXPECT_TRUE(sched->sched_msg(2, "text", -1).isOk());
    EXPECT_EQ(services->readLine(), "sched_msg 2 text -1");

    int32_t version = 0;
    std::string hash;
    // The arguments of startServices script the other service only. These answers come from the
    // BnSchedAidlInterface base of RealService.
    EXPECT_TRUE(sched->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(sched->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_EQ(hash, ISchedAidlInterface::hash);
}

TEST_F(ClientCrossProcessTest, FailedCallStatusComesBackAsSentAndLeavesTheResultAlone) {
    ASSERT_NO_FATAL_FAILURE(startServices("1", ISchedAidlInterface::hash));
    std::shared_ptr<ISchedAidlInterface> sched = bind(kRealInstance);
    ASSERT_NE(sched, nullptr);
    // runProxyCall returns as soon as the status header holds a failure, before it reads a result,
    // so this text must survive the call.
    std::string result = "kept";
    ndk::ScopedAStatus status = sched->get_sched_data("refuse", &result);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), kRefusedError);
    EXPECT_STREQ(status.getMessage(), "no");
    EXPECT_EQ(result, "kept");
}

TEST_F(ClientCrossProcessTest, CachedAnswersSaveTransactionsUnlessTheyReadAsUnknown) {
    struct Case {
        std::string version;
        std::string hash;
        int32_t versionTransactions;  // for three queries on one proxy
        int32_t hashTransactions;
    };
    // "1" and the real hash are sent once and then answered from the cache, giving 1 transaction
    // for three queries. "-1" is the value that reads as nothing cached, so all three queries are
    // sent. "0" and the empty hash are ordinary answers and are cached like the first pair.
    const std::vector<Case> cases = {
            {"1", ISchedAidlInterface::hash, 1, 1},
            {"-1", "-1", 3, 3},
            {"0", "", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + c.version + ", hash \"" + c.hash + "\"");
        ASSERT_NO_FATAL_FAILURE(startServices(c.version, c.hash));
        std::shared_ptr<ISchedAidlInterface> scripted = bind(kScriptedInstance);
        ASSERT_NE(scripted, nullptr);
        for (int query = 0; query < 3; ++query) {
            // Start values that no case uses as an answer, so a query that reports OK without
            // writing its result is noticed.
            int32_t version = 1234;
            std::string hash = "untouched";
            ASSERT_TRUE(scripted->getInterfaceVersion(&version).isOk());
            ASSERT_TRUE(scripted->getInterfaceHash(&hash).isOk());
            EXPECT_EQ(std::to_string(version), c.version);
            EXPECT_EQ(hash, c.hash);
        }
        EXPECT_EQ(countAtService(*scripted, kVersionCode), c.versionTransactions);
        EXPECT_EQ(countAtService(*scripted, kHashCode), c.hashTransactions);
        // The answers are fixed when a child starts, so each case needs its own. The old child has
        // to be gone before the next one registers the same two names.
        ASSERT_TRUE(services->kill());
        ASSERT_TRUE(services->waitExit().has_value());
    }
}

TEST_F(ClientCrossProcessTest, EachBindingOfARemoteBinderIsANewProxyWithItsOwnCache) {
    ASSERT_NO_FATAL_FAILURE(startServices("1", ISchedAidlInterface::hash));
    ndk::SpAIBinder binder(AServiceManager_waitForService(kScriptedInstance));
    std::shared_ptr<ISchedAidlInterface> first = ISchedAidlInterface::fromBinder(binder);
    std::shared_ptr<ISchedAidlInterface> second = ISchedAidlInterface::fromBinder(binder);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Two proxy objects over one and the same remote binder.
    EXPECT_EQ(first->asBinder(), second->asBinder());

    int32_t version = 0;
    ASSERT_TRUE(first->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(first->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(second->getInterfaceVersion(&version).isOk());
    // The first proxy sends one query and answers its second from its cache; the second proxy has
    // to send its own. That makes 1 + 1 = 2 at the service.
    EXPECT_EQ(countAtService(*first, kVersionCode), 2);
}

TEST_F(ClientCrossProcessTest, UnknownCodesEndWithUnknownTransactionUntilADefaultAnswers) {
    ASSERT_NO_FATAL_FAILURE(startServices(kUnknown, kUnknown));
    std::shared_ptr<ISchedAidlInterface> scripted = bind(kScriptedInstance);
    ASSERT_NE(scripted, nullptr);
    // The default belongs to the whole process, so the first half of this test holds only while
    // none has been installed.
    ASSERT_EQ(ISchedAidlInterface::getDefaultImpl(), nullptr)
            << "a default installed earlier in this process";

    std::string result = "kept";
    int32_t version = 1234;
    // With no default, runProxyCall turns the transport status into a call status, which appears
    // as EX_TRANSACTION_FAILED with the original code inside.
    ndk::ScopedAStatus status = scripted->get_sched_data("q", &result);
    EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(result, "kept");
    EXPECT_EQ(scripted->getInterfaceVersion(&version).getStatus(), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(version, 1234);

    // Not undone at the end, so whatever runs later in this process finds the default installed.
    ASSERT_TRUE(ISchedAidlInterface::setDefaultImpl(
            ndk::SharedRefBase::make<ISchedAidlInterfaceDefault>()));
    status = scripted->get_sched_data("q", &result);
    EXPECT_EQ(status.getStatus(), STATUS_UNKNOWN_TRANSACTION);  // the default's own answer
    EXPECT_EQ(result, "kept");
    // The default's answers are not the service's: nothing is cached.
    for (int query = 0; query < 2; ++query) {
        std::string hash = "untouched";
        EXPECT_TRUE(scripted->getInterfaceVersion(&version).isOk());
        EXPECT_TRUE(scripted->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(version, 0);
        EXPECT_EQ(hash, "");
    }
    // One version query failed before the default was installed and two came from the loop, which
    // makes 3; the hash was asked for in the loop only, which makes 2. Each query reaches the
    // service first, since the default is used only after the service has answered that it does
    // not know the code.
    EXPECT_EQ(countAtService(*scripted, kVersionCode), 3);
    EXPECT_EQ(countAtService(*scripted, kHashCode), 2);
}

TEST_F(ClientCrossProcessTest, TwoThreadsAskingANewProxyForTheHashSendOneTransaction) {
    ASSERT_NO_FATAL_FAILURE(startServices("1", ISchedAidlInterface::hash));
    std::shared_ptr<ISchedAidlInterface> scripted = bind(kScriptedInstance);
    ASSERT_NE(scripted, nullptr);
    std::string hashes[2];
    // A plain array gives each thread its own element to write. The packed bits of
    // std::vector<bool> would be a data race.
    bool ok[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // `i` is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and outlives them through the joins below.
        threads.emplace_back([&, i] { ok[i] = scripted->getInterfaceHash(&hashes[i]).isOk(); });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ok[0] && ok[1]);
    EXPECT_EQ(hashes[0], ISchedAidlInterface::hash);
    EXPECT_EQ(hashes[1], ISchedAidlInterface::hash);
    // Holds in whichever order the threads arrive: the later one must end up with the cached hash
    // and not send a query of its own.
    EXPECT_EQ(countAtService(*scripted, kHashCode), 1);
}

TEST_F(ClientCrossProcessTest, ServiceObjectSentToAnotherProcessComesBackAsItself) {
    ASSERT_NO_FATAL_FAILURE(startServices("1", ISchedAidlInterface::hash));
    std::shared_ptr<ISchedAidlInterface> scripted = bind(kScriptedInstance);
    ASSERT_NE(scripted, nullptr);
    std::shared_ptr<RealService> local = ndk::SharedRefBase::make<RealService>();
    // The child holds a reference to our object while it echoes it.
    ABinderProcess_startThreadPool();

    ndk::SpAIBinder binder = scripted->asBinder();
    ndk::ScopedAParcel request;
    ndk::ScopedAParcel reply;
    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), request.getR()), STATUS_OK);
    // `local` has no binder yet; writeToParcel has it made here.
    ASSERT_EQ(ISchedAidlInterface::writeToParcel(request.get(), local), STATUS_OK);
    ASSERT_EQ(AIBinder_transact(binder.get(), kEchoCode, request.getR(), reply.getR(),
                                FLAG_PRIVATE_VENDOR),
              STATUS_OK);
    std::shared_ptr<ISchedAidlInterface> back;
    // The echo has no status header, so the binder is the first entry of the reply.
    ASSERT_EQ(ISchedAidlInterface::readFromParcel(reply.get(), &back), STATUS_OK);
    // The binder driver turns the child's handle back into this process's own binder, so
    // fromBinder finds the object in its user data and makes no proxy.
    EXPECT_EQ(back, local);
}

}  // namespace
}  // namespace hwsched_test
