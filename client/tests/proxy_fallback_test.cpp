/*
 * The proxy's fallback to the process-wide default implementation. A default,
 * once installed, cannot be removed, so these tests have an executable of
 * their own; each installs a fresh recording default.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform_fault_shim.h"
#include "proxy_test_support.h"

namespace hwsched_test {
namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterfaceDefault;
using Call = std::function<ndk::ScopedAStatus(ISchedAidlInterface&)>;

// Together with the message "fallback" this marks a status as the default's; the scripts in these
// tests never send it.
constexpr int32_t kDefaultsError = 42;

/* Records what it was called with and answers with a status of its own, so
 * that a status passed on unchanged can be told from one the proxy made. */
class RecordingDefault : public ISchedAidlInterface {
  public:
    std::vector<std::string> calls;
    // Address of the caller's string as the default received it, which tells a pointer passed
    // straight through from a temporary that is copied back later.
    const std::string* lastResultSlot = nullptr;

    ndk::SpAIBinder asBinder() override { return {}; }
    bool isRemote() override { return false; }
    ndk::ScopedAStatus cur_time(int64_t time, const std::string& name, int32_t source) override {
        calls.push_back("cur_time " + std::to_string(time) + " " + name + " " +
                        std::to_string(source));
        return answer();
    }
    // Fills the result and still returns an error, so a test can see that both reach the caller:
    // the proxy must neither drop the text because of the status nor replace the status.
    ndk::ScopedAStatus get_sched_data(const std::string& query, std::string* result) override {
        calls.push_back("get_sched_data " + query);
        lastResultSlot = result;
        *result = "from default";
        return answer();
    }
    ndk::ScopedAStatus sched_msg(int32_t kind, const std::string& text, int32_t value) override {
        calls.push_back("sched_msg " + std::to_string(kind) + " " + text + " " +
                        std::to_string(value));
        return answer();
    }
    // Unlike the three operations, the two queries succeed, so their answers look like ones worth
    // caching. That is what lets a test show that the proxy does not keep them.
    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) override {
        calls.push_back("getInterfaceVersion");
        *version = 9;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) override {
        calls.push_back("getInterfaceHash");
        *hash = "default hash";
        return ndk::ScopedAStatus::ok();
    }

  private:
    static ndk::ScopedAStatus answer() {
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kDefaultsError, "fallback");
    }
};

class ProxyFallbackTest : public ::testing::Test {
  protected:
    // Replaces the default left by the previous test. If this failed, calls would reach that older
    // object while this test's record stayed empty, so the assertion stops the test before its
    // body runs.
    void SetUp() override { ASSERT_TRUE(ISchedAidlInterface::setDefaultImpl(fallback)); }

    // Made as a member so that it exists before SetUp installs it. The process-wide slot shares
    // ownership, so the object outlives the fixture until another default takes its place.
    std::shared_ptr<RecordingDefault> fallback = ndk::SharedRefBase::make<RecordingDefault>();
    ProxyUnderTest target;
    PlatformFaultShim shim;
};

void expectDefaultsStatus(const ndk::ScopedAStatus& status) {
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), kDefaultsError);
    EXPECT_STREQ(status.getMessage(), "fallback");
}

TEST_F(ProxyFallbackTest, UnknownCodeHandsTheSameArgumentsToTheDefaultAndReturnsItsStatus) {
    // The reply is never looked at: a transport status of -74 carries none.
    shim.scriptTransactions({STATUS_UNKNOWN_TRANSACTION, {}});
    std::string result = "kept";
    expectDefaultsStatus(target.proxy->cur_time(-3, "name", 4));
    expectDefaultsStatus(target.proxy->get_sched_data("query", &result));
    expectDefaultsStatus(target.proxy->sched_msg(5, "text", -6));
    EXPECT_EQ(result, "from default");
    // Equal addresses show that the default wrote directly into the caller's string.
    EXPECT_EQ(fallback->lastResultSlot, &result);
    EXPECT_EQ(fallback->calls, (std::vector<std::string>{"cur_time -3 name 4",
                                                         "get_sched_data query",
                                                         "sched_msg 5 text -6"}));
    // No owner was taken for the call.
    EXPECT_EQ(fallback.use_count(), 2);
}

TEST_F(ProxyFallbackTest, QueriesThatFellBackLeaveTheCachesUnknown) {
    shim.scriptTransactions({STATUS_UNKNOWN_TRANSACTION, {}});
    for (int query = 0; query < 2; ++query) {
        int32_t version = 0;
        std::string hash;
        EXPECT_TRUE(target.proxy->getInterfaceVersion(&version).isOk());
        EXPECT_TRUE(target.proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(version, 9);
        EXPECT_EQ(hash, "default hash");
    }
    // Two rounds of two queries make 4 transactions. Had the proxy cached the default's answers,
    // the second round would have sent nothing and the count would be 2.
    EXPECT_EQ(shim.transactions().count, 4);
    EXPECT_EQ(fallback->calls.size(), 4u);
}

// Each row makes get_sched_data fail at a different step, and three of them use the very code that
// triggers the fallback, but from the prepare, from a write or inside the service's status header.
// Only that code as the transaction's own return value may reach the default.
TEST_F(ProxyFallbackTest, OnlyTheExactUnknownTransactionStatusFallsBack) {
    struct Case {
        const char* name;
        std::function<void(PlatformFaultShim&)> arrange;
    };
    const std::vector<Case> cases = {
            {"prepare fails", [](PlatformFaultShim& s) { s.failPrepare(STATUS_UNKNOWN_TRANSACTION); }},
            {"write fails",
             [](PlatformFaultShim& s) { s.failWrite(1, STATUS_UNKNOWN_TRANSACTION); }},
            {"other transport status",
             [](PlatformFaultShim& s) { s.scriptTransactions({STATUS_DEAD_OBJECT, {}}); }},
            {"status header read fails",
             [](PlatformFaultShim& s) { s.scriptTransactions({STATUS_OK, {}}); }},
            {"failed call status from the service",
             [](PlatformFaultShim& s) {
                 s.scriptTransactions({STATUS_OK, [](AParcel* r) {
                                           ndk::ScopedAStatus unknown = ndk::ScopedAStatus::fromStatus(
                                                   STATUS_UNKNOWN_TRANSACTION);
                                           ASSERT_EQ(AParcel_writeStatusHeader(r, unknown.get()),
                                                     STATUS_OK);
                                       }});
             }},
            {"result read fails", [](PlatformFaultShim& s) { s.scriptTransactions({STATUS_OK, writeOkHeader}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the first row's prepare failure would last and the later rows would all
        // stop there, never reaching the step they are meant to test.
        shim.reset();
        c.arrange(shim);
        std::string result = "kept";
        // The recording default also answers with an error, so this check alone cannot tell
        // whether the proxy fell back; the empty call list after the loop does.
        EXPECT_FALSE(target.proxy->get_sched_data("q", &result).isOk());
    }
    EXPECT_TRUE(fallback->calls.empty());
}

TEST_F(ProxyFallbackTest, TheReadyDefaultAnswersUnknownOperationsWithUnknownTransaction) {
    // Takes the place of the RecordingDefault that SetUp has just installed.
    ASSERT_TRUE(ISchedAidlInterface::setDefaultImpl(
            ndk::SharedRefBase::make<ISchedAidlInterfaceDefault>()));
    shim.scriptTransactions({STATUS_UNKNOWN_TRANSACTION, {}});
    std::string result = "kept";
    EXPECT_TRUE(isMadeFrom(target.proxy->get_sched_data("q", &result), STATUS_UNKNOWN_TRANSACTION));
    EXPECT_EQ(result, "kept");
    // Starts at a value other than 0, so the 0 checked below must have been written by the
    // default.
    int32_t version = 5;
    EXPECT_TRUE(target.proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 0);
}

}  // namespace
}  // namespace hwsched_test
