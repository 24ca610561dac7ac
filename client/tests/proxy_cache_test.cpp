/*
 * The proxy's version and hash caches in one process: which answers are kept,
 * which are asked again, counted at the (scripted) transaction.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform_fault_shim.h"
#include "proxy_test_support.h"

namespace hwsched_test {
namespace {

class ProxyCacheTest : public ::testing::Test {
  protected:
    ProxyUnderTest target;
    PlatformFaultShim shim;
};

TEST_F(ProxyCacheTest, VersionIsAskedUntilAKnownAnswerIsRead) {
    struct Case {
        const char* name;
        ScriptedTransaction script;
        bool ok;
        int32_t answer;
        int transactionsForTwoQueries;
    };
    const std::vector<Case> cases = {
            {"version 1", {STATUS_OK, [](AParcel* r) { writeOkInt32(r, 1); }}, true, 1, 1},
            {"version 0", {STATUS_OK, [](AParcel* r) { writeOkInt32(r, 0); }}, true, 0, 1},
            {"answer -1 reads as unknown", {STATUS_OK, [](AParcel* r) { writeOkInt32(r, -1); }},
             true, -1, 2},
            {"failed call status", {STATUS_OK, [](AParcel* r) { writeServiceError(r, 3, ""); }},
             false, 0, 2},
            {"result missing", {STATUS_OK, writeOkHeader}, false, 0, 2},
            {"transport failure", {STATUS_DEAD_OBJECT, {}}, false, 0, 2},
            {"unknown code, no default", {STATUS_UNKNOWN_TRANSACTION, {}}, false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyUnderTest fresh;
        shim.scriptTransactions(c.script);
        const int before = shim.transactions().count;
        for (int query = 0; query < 2; ++query) {
            int32_t version = 1234;
            ndk::ScopedAStatus status = fresh.proxy->getInterfaceVersion(&version);
            EXPECT_EQ(status.isOk(), c.ok);
            if (c.ok) {
                EXPECT_EQ(version, c.answer);
            }
        }
        EXPECT_EQ(shim.transactions().count - before, c.transactionsForTwoQueries);
    }
}

TEST_F(ProxyCacheTest, HashIsAskedUntilAKnownAnswerIsRead) {
    const std::string hash = aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface::hash;
    struct Case {
        const char* name;
        ScriptedTransaction script;
        bool ok;
        std::string answer;
        int transactionsForTwoQueries;
    };
    const std::vector<Case> cases = {
            {"the hash", {STATUS_OK, [&](AParcel* r) { writeOkString(r, hash); }}, true, hash, 1},
            {"empty text is known", {STATUS_OK, [](AParcel* r) { writeOkString(r, ""); }}, true, "",
             1},
            {"answer \"-1\" reads as unknown", {STATUS_OK, [](AParcel* r) { writeOkString(r, "-1"); }},
             true, "-1", 2},
            {"failed call status", {STATUS_OK, [](AParcel* r) { writeServiceError(r, 3, ""); }},
             false, "", 2},
            {"result missing", {STATUS_OK, writeOkHeader}, false, "", 2},
            {"transport failure", {STATUS_DEAD_OBJECT, {}}, false, "", 2},
            {"unknown code, no default", {STATUS_UNKNOWN_TRANSACTION, {}}, false, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyUnderTest fresh;
        shim.scriptTransactions(c.script);
        const int before = shim.transactions().count;
        for (int query = 0; query < 2; ++query) {
            std::string answer = "untouched";
            ndk::ScopedAStatus status = fresh.proxy->getInterfaceHash(&answer);
            EXPECT_EQ(status.isOk(), c.ok);
            if (c.ok) {
                EXPECT_EQ(answer, c.answer);
            }
        }
        EXPECT_EQ(shim.transactions().count - before, c.transactionsForTwoQueries);
    }
}

TEST_F(ProxyCacheTest, AKnownAnswerIsServedWithoutAParcel) {
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) { writeOkInt32(r, 1); }});
    int32_t version = 0;
    ASSERT_TRUE(target.proxy->getInterfaceVersion(&version).isOk());
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) { writeOkString(r, "h"); }});
    std::string hash;
    ASSERT_TRUE(target.proxy->getInterfaceHash(&hash).isOk());
    const int prepares = shim.prepareCount();

    version = 0;
    hash.clear();
    EXPECT_TRUE(isMadeFrom(target.proxy->getInterfaceVersion(&version), STATUS_OK));
    EXPECT_TRUE(isMadeFrom(target.proxy->getInterfaceHash(&hash), STATUS_OK));
    EXPECT_EQ(version, 1);
    EXPECT_EQ(hash, "h");
    EXPECT_EQ(shim.prepareCount(), prepares);
}

}  // namespace
}  // namespace hwsched_test
