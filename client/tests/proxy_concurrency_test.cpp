/*
 * Concurrent queries on one proxy, in one process: the hash query holds its
 * lock across the transaction, the version cache is read and written without
 * one.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "platform_fault_shim.h"
#include "proxy_test_support.h"
#include "support/wait.h"

namespace hwsched_test {
namespace {

TEST(ProxyConcurrencyTest, HashQueryArrivingDuringTheFirstOnesTransactionIsAnsweredFromItsResult) {
    ProxyUnderTest target;
    PlatformFaultShim shim;
    hwsched::testing::Event firstInTransaction;
    hwsched::testing::Event secondStarting;
    bool waited = false;
    shim.scriptTransactions({STATUS_OK, [&](AParcel* reply) {
                                 // Only the first query gets here while the
                                 // second one has not begun.
                                 if (!firstInTransaction.notified()) {
                                     firstInTransaction.notify();
                                     waited = secondStarting.waitFor();
                                 }
                                 writeOkString(reply, "remote hash");
                             }});

    std::string first;
    std::string second;
    std::thread firstQuery([&] { EXPECT_TRUE(target.proxy->getInterfaceHash(&first).isOk()); });
    ASSERT_TRUE(firstInTransaction.waitFor());
    std::thread secondQuery([&] {
        secondStarting.notify();
        EXPECT_TRUE(target.proxy->getInterfaceHash(&second).isOk());
    });
    firstQuery.join();
    secondQuery.join();

    EXPECT_TRUE(waited);
    EXPECT_EQ(first, "remote hash");
    EXPECT_EQ(second, "remote hash");
    EXPECT_EQ(shim.transactions().count, 1);
}

TEST(ProxyConcurrencyTest, ConcurrentVersionQueriesEachSeeUnknownOrTheStoredVersion) {
    ProxyUnderTest target;
    PlatformFaultShim shim;
    shim.scriptTransactions({STATUS_OK, [](AParcel* reply) { writeOkInt32(reply, 1); }});
    int32_t versions[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = std::thread(
                [&, i] { EXPECT_TRUE(target.proxy->getInterfaceVersion(&versions[i]).isOk()); });
    }
    for (std::thread& t : threads) t.join();
    for (int32_t version : versions) EXPECT_EQ(version, 1);
    // Queries that found the cache unknown each asked; later ones did not.
    const int sent = shim.transactions().count;
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, 4);
    // Whichever stored last, the cache now holds the answer: a further query
    // is served from it.
    int32_t later = 0;
    EXPECT_TRUE(target.proxy->getInterfaceVersion(&later).isOk());
    EXPECT_EQ(later, 1);
    EXPECT_EQ(shim.transactions().count, sent);
}

}  // namespace
}  // namespace hwsched_test
