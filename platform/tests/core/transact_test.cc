/*
 * Checks transactions on a binder that lives in the calling process: who owns each parcel, what
 * status comes back and which flags the callback sees. A test installs its handler in
 * object.onTransact, and AIBinder_transact reaches it through the shared test class, whose user
 * data is that object. The request goes in by pointer to pointer, because the call takes it over
 * and nulls the caller's variable. A reply that comes back belongs to the test, which must delete
 * it. Handlers run before AIBinder_transact returns, so plain locals captured by reference can
 * record what they saw.
 */
#include "core/test_class.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <hwsched/binder_forwarding.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using hwsched::test::TestObject;
using hwsched::test::testClass;

// The flags test uses kCode + 1 for its nested call, so one handler can tell the two calls apart.
constexpr transaction_code_t kCode = FIRST_CALL_TRANSACTION + 4;

class LocalTransact : public ::testing::Test {
  protected:
    void SetUp() override {
        binder = AIBinder_new(testClass(), &object);
        ASSERT_NE(binder, nullptr);
    }
    // The destroy callback writes to object, so the last reference has to go here, while the
    // fixture's members still exist.
    void TearDown() override { AIBinder_decStrong(binder); }

    // A request holding value, as a proxy would prepare it.
    AParcel* request(int32_t value) {
        // The caller owns the result until it passes it to AIBinder_transact. EXPECT is used
        // because gtest's ASSERT macros return without a value, which this function cannot do.
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
        EXPECT_EQ(AParcel_writeInt32(in, value), STATUS_OK);
        return in;
    }

    TestObject object;
    AIBinder* binder = nullptr;
};

TEST_F(LocalTransact, TwoWayCallRunsTheCallbackOnTheCallingThreadAndHandsBackTheReply) {
    std::thread::id callbackThread;
    object.onTransact = [&](AIBinder* target, transaction_code_t code, const AParcel* in,
                            AParcel* out) {
        callbackThread = std::this_thread::get_id();
        EXPECT_EQ(target, binder);
        EXPECT_EQ(code, kCode);
        // The writer left the position after its int32, so 0 here means the request was rewound on
        // the way in.
        EXPECT_EQ(AParcel_getDataPosition(in), 0);
        EXPECT_EQ(AParcel_getDataSize(out), 0);
        int32_t value = 0;
        binder_status_t status = AParcel_readInt32(in, &value);
        if (status != STATUS_OK) return status;
        return AParcel_writeInt32(out, value * 2);
    };
    AParcel* in = request(21);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder, kCode, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_OK);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    ASSERT_NE(out, nullptr);
    int32_t doubled = 0;
    // Read without a rewind, although the callback's write had moved the position; 21 from the
    // request comes back as 42.
    ASSERT_EQ(AParcel_readInt32(out, &doubled), STATUS_OK);
    EXPECT_EQ(doubled, 42);
    AParcel_delete(out);
}

TEST_F(LocalTransact, OneWayCallRunsTheCallbackAndHandsBackNoReply) {
    int calls = 0;
    object.onTransact = [&](AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
        ++calls;
        return AParcel_writeInt32(out, 1);  // written, but nobody receives it
    };
    AParcel* in = request(1);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder, kCode, &in, &out, FLAG_ONEWAY | FLAG_PRIVATE_VENDOR),
              STATUS_OK);
    // Checked with no wait: a local one-way call also finishes its callback before it returns.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
    // A one-way call needs no reply slot at all.
    in = request(2);
    EXPECT_EQ(AIBinder_transact(binder, kCode, &in, nullptr, FLAG_ONEWAY), STATUS_OK);
    EXPECT_EQ(calls, 2);
}

TEST_F(LocalTransact, CallbackSeesTheFlagsOfItsOwnTransactionAndNestedOnesEndWithThem) {
    std::vector<binder_flags_t> seen;
    object.onTransact = [&](AIBinder* target, transaction_code_t code, const AParcel*, AParcel*) {
        seen.push_back(AHwschedBinder_getTransactionFlags());
        // The nested call has code kCode + 1 and skips this branch, which ends the recursion. The
        // entries are thus 0 on entry, FLAG_ONEWAY from the nested call, and 0 again once it has
        // returned.
        if (code == kCode) {
            // A one-way call made from inside a two-way one.
            AParcel* nested = nullptr;
            EXPECT_EQ(AIBinder_prepareTransaction(target, &nested), STATUS_OK);
            EXPECT_EQ(AIBinder_transact(target, kCode + 1, &nested, nullptr, FLAG_ONEWAY),
                      STATUS_OK);
            seen.push_back(AHwschedBinder_getTransactionFlags());
        }
        return STATUS_OK;
    };
    EXPECT_EQ(AHwschedBinder_getTransactionFlags(), 0u);
    AParcel* in = request(1);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder, kCode, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    EXPECT_EQ(seen, (std::vector<binder_flags_t>{0, FLAG_ONEWAY, 0}));
    EXPECT_EQ(AHwschedBinder_getTransactionFlags(), 0u);
}

TEST_F(LocalTransact, CallbackFailureIsTheTransactResultWithNoReply) {
    // Writes a value before failing, so that the null reply shows a partly filled one is dropped.
    object.onTransact = [](AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
        (void)AParcel_writeInt32(out, 1);
        return STATUS_UNKNOWN_TRANSACTION;
    };
    AParcel* in = request(1);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder, kCode, &in, &out, 0), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
}

TEST_F(LocalTransact, RequestIsConsumedOnEveryPath) {
    int calls = 0;
    object.onTransact = [&](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
        ++calls;
        return STATUS_OK;
    };
    struct Case {
        const char* name;
        bool nullBinder;
        bool nullReplySlot;
        binder_flags_t flags;
        binder_status_t expected;
    };
    const Case cases[] = {
        {"two-way", false, false, 0, STATUS_OK},
        {"one-way", false, false, FLAG_ONEWAY, STATUS_OK},
        {"null binder", true, false, 0, STATUS_UNEXPECTED_NULL},
        {"two-way without a reply slot", false, true, 0, STATUS_UNEXPECTED_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = request(3);
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(c.nullBinder ? nullptr : binder, kCode, &in,
                                    c.nullReplySlot ? nullptr : &out, c.flags),
                  c.expected);
        EXPECT_EQ(in, nullptr);  // and freed: the leak checker sees it
        // out is still null after the one-way case and where no slot was passed, so this delete
        // has to accept null.
        AParcel_delete(out);
    }
    // Only the first two cases reach the callback; the two with a null argument are refused before
    // it.
    EXPECT_EQ(calls, 2);

    // A slot holding null and a null slot are both refused, again without running the callback.
    AParcel* none = nullptr;
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder, kCode, &none, &out, 0), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_transact(binder, kCode, nullptr, &out, 0), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calls, 2);
}

TEST_F(LocalTransact, RequestIsReadFromItsStartWhereverTheWriterLeftIt) {
    object.onTransact = [](AIBinder*, transaction_code_t, const AParcel* in, AParcel*) {
        int32_t value = 0;
        binder_status_t status = AParcel_readInt32(in, &value);
        return status == STATUS_OK && value == 5 ? STATUS_OK : STATUS_BAD_VALUE;
    };
    AParcel* in = request(5);
    // Far past the 4 bytes written, so a read starting here would fail and the handler's status
    // would become the transact result.
    ASSERT_EQ(AParcel_setDataPosition(in, 400), STATUS_OK);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(binder, kCode, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
}

TEST_F(LocalTransact, PrepareTransactionNeedsABinderAndASlot) {
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(AIBinder_prepareTransaction(binder, nullptr), STATUS_UNEXPECTED_NULL);
    ASSERT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(in), 0);
    // Never sent, so it is still the test's to free.
    AParcel_delete(in);
}

TEST_F(LocalTransact, BinderPassedInTheRequestArrivesWithItsOwnReference) {
    TestObject passedObject;
    AIBinder* passed = AIBinder_new(testClass(), &passedObject);
    AIBinder* received = nullptr;
    object.onTransact = [&](AIBinder*, transaction_code_t, const AParcel* in, AParcel*) {
        return AParcel_readStrongBinder(in, &received);
    };
    AParcel* in = nullptr;
    // Not made with request(), whose leading int32 would sit where the handler reads the binder.
    ASSERT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(in, passed), STATUS_OK);
    AIBinder_decStrong(passed);  // the request and, later, the receiver keep it alive
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(binder, kCode, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    ASSERT_EQ(received, passed);
    EXPECT_EQ(passedObject.destroyed.load(), 0);
    // The count goes from 1 at creation to 2 with the request, 1 after the decStrong above, 2 when
    // the handler reads it, and 1 once the request is freed. What remains is the receiver's, so
    // its decStrong destroys the binder.
    EXPECT_EQ(AIBinder_debugGetRefCount(received), 1);
    AIBinder_decStrong(received);
    EXPECT_EQ(passedObject.destroyed.load(), 1);
}

}  // namespace
