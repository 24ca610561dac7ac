/*
 * The proxy's call sequence in one process, against a platform that the fault
 * shim makes fail on demand. No default implementation is ever installed in
 * this executable, so every unknown code ends with its own status.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>

#include <android/binder_parcel.h>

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
using Call = std::function<ndk::ScopedAStatus(ISchedAidlInterface&)>;

// Flags are compared as a whole, so a missing vendor bit fails a case just as a wrong one-way bit
// does.
constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOneWay = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;

std::string readString(const AParcel* parcel) {
    // A failed read leaves this marker or partial text behind, so it is not mistaken for an empty
    // string that was really sent.
    std::string text = "<unread>";
    EXPECT_EQ(AParcel_readString(parcel, &text, ndk::AParcel_stdStringAllocator), STATUS_OK);
    return text;
}

// Each test gets a new proxy with unknown caches, which is why a version or hash query in a test
// body reaches prepare at all.
class ProxyCallTest : public ::testing::Test {
  protected:
    ProxyUnderTest target;
    PlatformFaultShim shim;
};

TEST_F(ProxyCallTest, RequestCarriesExactlyTheOperationsCodeFlagsAndArguments) {
    // The explicit length keeps the byte after the NUL; built from the literal alone, the string
    // would end after "a" and could not show that the proxy sends by length.
    const std::string withNul("a\0b", 3);
    struct Case {
        const char* name;
        Call call;
        transaction_code_t code;
        binder_flags_t flags;
        std::function<void(const AParcel*)> expectArguments;
    };
    std::string result;
    int32_t version = 0;
    const std::vector<Case> cases = {
            {"cur_time", [](ISchedAidlInterface& i) { return i.cur_time(-5000000000, "", 7); }, 1,
             kOneWay,
             [](const AParcel* p) {
                 int64_t time = 0;
                 int32_t source = 0;
                 EXPECT_EQ(AParcel_readInt64(p, &time), STATUS_OK);
                 // Lies below the 32-bit minimum of -2147483648, so a time narrowed to int32 on
                 // the way would not compare equal.
                 EXPECT_EQ(time, -5000000000);
                 EXPECT_EQ(readString(p), "");  // empty, not null
                 EXPECT_EQ(AParcel_readInt32(p, &source), STATUS_OK);
                 EXPECT_EQ(source, 7);
             }},
            {"get_sched_data",
             [&](ISchedAidlInterface& i) { return i.get_sched_data("query", &result); }, 2, kTwoWay,
             [](const AParcel* p) { EXPECT_EQ(readString(p), "query"); }},
            {"sched_msg", [&](ISchedAidlInterface& i) { return i.sched_msg(-1, withNul, INT32_MAX); },
             3, kOneWay,
             [&](const AParcel* p) {
                 int32_t kind = 0;
                 int32_t value = 0;
                 EXPECT_EQ(AParcel_readInt32(p, &kind), STATUS_OK);
                 EXPECT_EQ(kind, -1);
                 EXPECT_EQ(readString(p), withNul);  // bytes and length, no terminator
                 EXPECT_EQ(AParcel_readInt32(p, &value), STATUS_OK);
                 EXPECT_EQ(value, INT32_MAX);
             }},
            {"getInterfaceHash", [&](ISchedAidlInterface& i) { return i.getInterfaceHash(&result); },
             16777214, kTwoWay, [](const AParcel*) {}},
            {"getInterfaceVersion",
             [&](ISchedAidlInterface& i) { return i.getInterfaceVersion(&version); }, 16777215,
             kTwoWay, [](const AParcel*) {}},
    };
    // A reply with a failed call status: the request is all this test looks at.
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) { writeServiceError(r, 1, "unused"); }});
    // The scripted failure keeps the version and hash caches unknown, and each query appears once
    // in the table, so all five cases must cause exactly one transaction.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = shim.transactions().count;
        (void)c.call(*target.proxy);
        // Refers to the shim's live record, so it has to be checked before the next call replaces
        // the request.
        RecordedTransaction& sent = shim.transactions();
        // Stops the test if nothing was sent, since the checks below would then read the previous
        // case's request.
        ASSERT_EQ(sent.count, before + 1);
        EXPECT_EQ(sent.code, c.code);
        EXPECT_EQ(sent.flags, c.flags);
        c.expectArguments(sent.request.get());
        // expectArguments has moved the position past the values it read. For the two queries it
        // reads nothing, so the position is still where the platform's prepare ended and the
        // request must end there too.
        EXPECT_EQ(AParcel_getDataPosition(sent.request.get()),
                  AParcel_getDataSize(sent.request.get()))
                << "values after the listed arguments";
    }
}

TEST_F(ProxyCallTest, EachPathOfATwoWayCallReturnsItsStatusAndTouchesTheResultOnlyOnSuccess) {
    struct Case {
        const char* name;
        ScriptedTransaction script;
        binder_status_t madeFrom;  // ignored when the service's own status comes back
        bool serviceStatus;
        // Null means that the string is not checked, because a read that fails part way may have
        // changed it.
        const char* result;
    };
    // The rows follow the call's steps: transport status, status header, the service's own status,
    // then the result. An OK transport with no writeReply gives an empty reply and fails at the
    // header; writeOkHeader alone gets past that and fails at the string. Both end in
    // STATUS_NOT_ENOUGH_DATA. The first row spells out -74, so it also pins the number behind
    // STATUS_UNKNOWN_TRANSACTION.
    const std::vector<Case> cases = {
            {"unknown code, no default", {STATUS_UNKNOWN_TRANSACTION, {}}, -74, false, "kept"},
            {"dead object", {STATUS_DEAD_OBJECT, {}}, STATUS_DEAD_OBJECT, false, "kept"},
            {"failed transaction", {STATUS_FAILED_TRANSACTION, {}}, STATUS_FAILED_TRANSACTION, false,
             "kept"},
            {"status header missing", {STATUS_OK, {}}, STATUS_NOT_ENOUGH_DATA, false, "kept"},
            {"failed call status",
             {STATUS_OK, [](AParcel* r) { writeServiceError(r, 7, "busy"); }}, 0, true, "kept"},
            {"result missing", {STATUS_OK, writeOkHeader}, STATUS_NOT_ENOUGH_DATA, false, nullptr},
            {"result read", {STATUS_OK, [](AParcel* r) { writeOkString(r, "answer"); }}, STATUS_OK,
             false, "answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shim.scriptTransactions(c.script);
        // Set anew for each row; otherwise a string changed by one row would upset the next row's
        // check for "kept".
        std::string result = "kept";
        ndk::ScopedAStatus status = target.proxy->get_sched_data("q", &result);
        if (c.serviceStatus) {
            // Exactly what the service sent.
            EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
            EXPECT_EQ(status.getServiceSpecificError(), 7);
            EXPECT_STREQ(status.getMessage(), "busy");
        } else {
            EXPECT_TRUE(isMadeFrom(status, c.madeFrom));
        }
        if (c.result != nullptr) {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST_F(ProxyCallTest, NullResultStringFailsTheReadWithoutSuccess) {
    // A null pointer with length -1 writes a null string, which is distinct from an empty one. The
    // status header before it is OK, so the failure can only come from reading the result.
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) {
                                 writeOkHeader(r);
                                 ASSERT_EQ(AParcel_writeString(r, nullptr, -1), STATUS_OK);
                             }});
    // The proxy passes on exactly the code the platform gives that read.
    ndk::ScopedAParcel nullString(AParcel_create());
    // Written outside the script, so the armed shim counts this write, but with no failure set it
    // is forwarded.
    ASSERT_EQ(AParcel_writeString(nullString.get(), nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(nullString.get(), 0), STATUS_OK);
    std::string scratch;
    // Reads the same null string with the std::string allocator to learn the expected code instead
    // of fixing it in the test.
    const binder_status_t readStatus =
            AParcel_readString(nullString.get(), &scratch, ndk::AParcel_stdStringAllocator);
    // Guards the comparison below: if this read succeeded, the test would end up expecting success
    // from the proxy.
    ASSERT_NE(readStatus, STATUS_OK);

    std::string result;
    EXPECT_TRUE(isMadeFrom(target.proxy->get_sched_data("q", &result), readStatus));
}

TEST_F(ProxyCallTest, OneWayCallsAnswerTheTransportStatusAndReadNothing) {
    const std::vector<Call> calls = {
            [](ISchedAidlInterface& i) { return i.cur_time(1, "t", 2); },
            [](ISchedAidlInterface& i) { return i.sched_msg(1, "m", 2); },
    };
    for (binder_status_t transport :
         {STATUS_OK, STATUS_UNKNOWN_TRANSACTION, STATUS_DEAD_OBJECT, STATUS_BAD_VALUE}) {
        // For one-way calls the shim creates no reply even when the status is STATUS_OK, so a
        // proxy that tried to read one would have no parcel. With no default installed,
        // STATUS_UNKNOWN_TRANSACTION comes back like any other status.
        shim.scriptTransactions({transport, {}});
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "call " << i << ", transport " << transport);
            EXPECT_TRUE(isMadeFrom(calls[i](*target.proxy), transport));
        }
    }
}

TEST_F(ProxyCallTest, FailedPrepareSendsNothingAndReturnsItsCode) {
    // One setting covers the four calls below, as a prepare failure lasts until reset. The script
    // is there so that a request sent in spite of it would be counted and would overwrite "kept".
    shim.failPrepare(STATUS_NO_MEMORY);
    shim.scriptTransactions({STATUS_OK, [](AParcel* r) { writeOkString(r, "never"); }});
    std::string result = "kept";
    int32_t version = 42;
    EXPECT_TRUE(isMadeFrom(target.proxy->cur_time(1, "t", 2), STATUS_NO_MEMORY));
    EXPECT_TRUE(isMadeFrom(target.proxy->get_sched_data("q", &result), STATUS_NO_MEMORY));
    EXPECT_TRUE(isMadeFrom(target.proxy->getInterfaceVersion(&version), STATUS_NO_MEMORY));
    EXPECT_TRUE(isMadeFrom(target.proxy->getInterfaceHash(&result), STATUS_NO_MEMORY));
    // No write was attempted either, so the proxy gives up before its first argument.
    EXPECT_EQ(shim.writeCount(), 0);
    EXPECT_EQ(shim.transactions().count, 0);
    EXPECT_EQ(result, "kept");
    EXPECT_EQ(version, 42);
}

// failingWrite counts the operation's arguments from 1 in the order they are written, so the table
// covers a failure at every argument of the three operations.
TEST_F(ProxyCallTest, FailedWriteStopsTheRequestAndSendsNothing) {
    struct Case {
        const char* name;
        Call call;
        int failingWrite;
    };
    std::string result;
    const std::vector<Case> cases = {
            {"cur_time int64", [](ISchedAidlInterface& i) { return i.cur_time(1, "t", 2); }, 1},
            {"cur_time string", [](ISchedAidlInterface& i) { return i.cur_time(1, "t", 2); }, 2},
            {"cur_time int32", [](ISchedAidlInterface& i) { return i.cur_time(1, "t", 2); }, 3},
            {"sched_msg first int32", [](ISchedAidlInterface& i) { return i.sched_msg(1, "m", 2); },
             1},
            {"sched_msg string", [](ISchedAidlInterface& i) { return i.sched_msg(1, "m", 2); }, 2},
            {"sched_msg last int32", [](ISchedAidlInterface& i) { return i.sched_msg(1, "m", 2); },
             3},
            {"get_sched_data string",
             [&](ISchedAidlInterface& i) { return i.get_sched_data("q", &result); }, 1},
    };
    shim.scriptTransactions({STATUS_OK, writeOkHeader});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The write count is never reset between rows. The first row takes it from 0 to 1; for the
        // second, failWrite(2) then aims at write 3, the count ends at 3, and the difference is
        // again the row's number, 2.
        const int writesBefore = shim.writeCount();
        shim.failWrite(c.failingWrite, STATUS_NO_MEMORY);
        EXPECT_TRUE(isMadeFrom(c.call(*target.proxy), STATUS_NO_MEMORY));
        EXPECT_EQ(shim.writeCount() - writesBefore, c.failingWrite) << "wrote past the failure";
        EXPECT_EQ(shim.transactions().count, 0);
    }
}

// No script is set here, so the zero prepare count is the proof that the null check comes before
// any parcel is made.
TEST_F(ProxyCallTest, NullResultPointerIsRefusedBeforeAnythingIsSent) {
    EXPECT_TRUE(isMadeFrom(target.proxy->get_sched_data("q", nullptr), STATUS_UNEXPECTED_NULL));
    EXPECT_TRUE(isMadeFrom(target.proxy->getInterfaceVersion(nullptr), STATUS_UNEXPECTED_NULL));
    EXPECT_TRUE(isMadeFrom(target.proxy->getInterfaceHash(nullptr), STATUS_UNEXPECTED_NULL));
    EXPECT_EQ(shim.prepareCount(), 0);
}

// Works with differences from a starting count, so it does not depend on how many references the
// setup holds. The two returned binders add 2 and give them back at the end of the block;
// destroying the proxy then drops the one it held itself.
TEST(ProxyBaseTest, AsBinderGivesANewReferenceEachTimeAndKeepsTheProxysOwn) {
    ProxyUnderTest target;
    const int32_t held = AIBinder_debugGetRefCount(target.binder.get());
    {
        ndk::SpAIBinder first = target.proxy->asBinder();
        ndk::SpAIBinder second = target.proxy->asBinder();
        EXPECT_EQ(first.get(), target.binder.get());
        EXPECT_EQ(second.get(), target.binder.get());
        EXPECT_EQ(AIBinder_debugGetRefCount(target.binder.get()), held + 2);
    }
    EXPECT_EQ(AIBinder_debugGetRefCount(target.binder.get()), held);
    EXPECT_FALSE(target.proxy->isRemote());  // a local binder stands behind this one
    // target.binder keeps its own reference, so the binder can still be asked for its count
    // afterwards.
    target.proxy.reset();
    EXPECT_EQ(AIBinder_debugGetRefCount(target.binder.get()), held - 1);
}

}  // namespace
}  // namespace hwsched_test
