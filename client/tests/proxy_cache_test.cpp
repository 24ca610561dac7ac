/*
 * The proxy's version and hash caches in one process: which answers are kept,
 * which are asked again, counted at the (scripted) transaction.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform_fault_shim.h"
#include "proxy_test_support.h"

namespace hwsched_test {
namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

// Members are built in this order and destroyed in reverse, so the shim is armed only while the
// proxy exists.
class ProxyCacheTest : public ::testing::Test {
  protected:
    ProxyUnderTest target;
    PlatformFaultShim shim;
};

/* One row of a query's path table: what the service answers, and what two
 * queries on a new proxy then give. */
template <typename T>
struct QueryCase {
    const char* name;
    ScriptedTransaction script;
    bool ok;
    std::optional<T> value;  // what the caller holds after each query, if settled
    int transactionsForTwoQueries;
};

// Tells caching from asking again by the number of transactions for two queries: 1 means the
// second was served from the cache, 2 means the first answer was not kept. The counts run on from
// row to row, hence the difference from before.
template <typename T, typename Query>
void expectQueryPaths(PlatformFaultShim& shim, const std::vector<QueryCase<T>>& cases,
                      const T& initial, Query query) {
    for (const QueryCase<T>& c : cases) {
        SCOPED_TRACE(c.name);
        // A new proxy starts with unknown caches; a shared one would let an earlier row's answer
        // satisfy this one.
        ProxyUnderTest fresh;
        shim.scriptTransactions(c.script);
        const int before = shim.transactions().count;
        for (int round = 0; round < 2; ++round) {
            // Set back for each round, so the second query has to deliver the value itself, even
            // when it comes from the cache.
            T value = initial;
            EXPECT_EQ(query(*fresh.proxy, &value).isOk(), c.ok);
            // Rows without a value are those where reading the result fails part way, which leaves
            // the caller's variable unsettled.
            if (c.value) {
                EXPECT_EQ(value, *c.value);
            }
        }
        EXPECT_EQ(shim.transactions().count - before, c.transactionsForTwoQueries);
    }
}

TEST_F(ProxyCacheTest, VersionIsAskedUntilAKnownAnswerIsRead) {
    // Differs from the scripted answers 1, 0 and -1, so a write to the variable on a failing path
    // shows up.
    const int32_t untouched = 1234;
    // Version 0 is a real answer and is kept after one transaction. The answer -1 is also returned
    // as a success, but it equals the cache's mark for unknown, so the second query asks again and
    // the count is 2. Failures store nothing and also cost two.
    expectQueryPaths<int32_t>(
            shim,
            {
                    {"version 1", {STATUS_OK, [](AParcel* r) { writeOkInt32(r, 1); }}, true, 1, 1},
                    {"version 0", {STATUS_OK, [](AParcel* r) { writeOkInt32(r, 0); }}, true, 0, 1},
                    {"answer -1 reads as unknown",
                     {STATUS_OK, [](AParcel* r) { writeOkInt32(r, -1); }}, true, -1, 2},
                    {"failed call status",
                     {STATUS_OK, [](AParcel* r) { writeServiceError(r, 3, ""); }}, false, untouched,
                     2},
                    {"result missing", {STATUS_OK, writeOkHeader}, false, std::nullopt, 2},
                    {"transport failure", {STATUS_DEAD_OBJECT, {}}, false, untouched, 2},
                    {"unknown code, no default", {STATUS_UNKNOWN_TRANSACTION, {}}, false, untouched,
                     2},
            },
            untouched,
            [](ISchedAidlInterface& proxy, int32_t* version) {
                return proxy.getInterfaceVersion(version);
            });
}

TEST_F(ProxyCacheTest, HashIsAskedUntilAKnownAnswerIsRead) {
    const std::string hash = ISchedAidlInterface::hash;
    const std::string untouched = "untouched";
    // For the hash the mark for unknown is the text "-1", not the empty string: "" is kept after
    // one transaction, while "-1" is handed to the caller and asked for again.
    expectQueryPaths<std::string>(
            shim,
            {
                    {"the hash", {STATUS_OK, [&](AParcel* r) { writeOkString(r, hash); }}, true,
                     hash, 1},
                    {"empty text is known", {STATUS_OK, [](AParcel* r) { writeOkString(r, ""); }},
                     true, "", 1},
                    {"answer \"-1\" reads as unknown",
                     {STATUS_OK, [](AParcel* r) { writeOkString(r, "-1"); }}, true, "-1", 2},
                    {"failed call status",
                     {STATUS_OK, [](AParcel* r) { writeServiceError(r, 3, ""); }}, false, untouched,
                     2},
                    {"result missing", {STATUS_OK, writeOkHeader}, false, std::nullopt, 2},
                    {"transport failure", {STATUS_DEAD_OBJECT, {}}, false, untouched, 2},
                    {"unknown code, no default", {STATUS_UNKNOWN_TRANSACTION, {}}, false, untouched,
                     2},
            },
            untouched,
            [](ISchedAidlInterface& proxy, std::string* answer) {
                return proxy.getInterfaceHash(answer);
            });
}

TEST_F(ProxyCacheTest, AKnownAnswerIsServedWithoutAParcel) {
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) { writeOkInt32(r, 1); }});
    int32_t version = 0;
    ASSERT_TRUE(target.proxy->getInterfaceVersion(&version).isOk());
    // The two queries read different reply types, so the script has to change between them.
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) { writeOkString(r, "h"); }});
    std::string hash;
    ASSERT_TRUE(target.proxy->getInterfaceHash(&hash).isOk());
    // Prepares are compared rather than transactions, because a request that was built and then
    // dropped would show up only here.
    const int prepares = shim.prepareCount();

    // Both variables are cleared so that the values checked below must come from the second pair
    // of queries. The script still answers "h", so the hash's value alone would not prove caching;
    // the unchanged prepare count does.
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
