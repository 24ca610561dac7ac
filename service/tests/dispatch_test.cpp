/*
 * The transaction dispatcher, driven the way the platform drives it: a
 * service made by shared creation, its asBinder(), and transactions on that
 * binder through AIBinder_prepareTransaction and AIBinder_transact. Replies
 * are checked value by value with the parcel reads. The platform recorder
 * stands in front of the platform to make a reply write fail on demand.
 */
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform_recorder.h"
#include "recording_service.h"

namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using hwsched_test::Call;
using hwsched_test::RecordingService;

// Both flag sets carry FLAG_PRIVATE_VENDOR, so a two-way and a one-way transaction differ in
// FLAG_ONEWAY alone.
constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOneWay = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;
constexpr uint32_t kCurTime = ISchedAidlInterface::TRANSACTION_cur_time;
constexpr uint32_t kGetSchedData = ISchedAidlInterface::TRANSACTION_get_sched_data;
constexpr uint32_t kSchedMsg = ISchedAidlInterface::TRANSACTION_sched_msg;
constexpr uint32_t kGetHash = ISchedAidlInterface::TRANSACTION_getInterfaceHash;
constexpr uint32_t kGetVersion = ISchedAidlInterface::TRANSACTION_getInterfaceVersion;

/* A value of a request parcel. */
struct NullString {};
using Value = std::variant<int32_t, int64_t, std::string, NullString>;
using Request = std::vector<Value>;

// Writes the values in order and with no type tags, so a request must list its values in the order
// the dispatcher reads them. A failed ASSERT_EQ leaves this function but not the caller: the test
// is marked failed and goes on with a shortened request.
void write(AParcel* parcel, const Request& request) {
    for (const Value& value : request) {
        binder_status_t status = STATUS_OK;
        if (auto* i32 = std::get_if<int32_t>(&value)) status = AParcel_writeInt32(parcel, *i32);
        if (auto* i64 = std::get_if<int64_t>(&value)) status = AParcel_writeInt64(parcel, *i64);
        if (auto* text = std::get_if<std::string>(&value)) {
            // The length is passed explicitly, so a string with a NUL inside, such as the three
            // bytes of "a\0b", is written whole.
            status = AParcel_writeString(parcel, text->data(), static_cast<int32_t>(text->size()));
        }
        // A null pointer with length -1 writes a null string, which a reader can tell from an
        // empty string of length 0.
        if (std::holds_alternative<NullString>(value)) status = AParcel_writeString(parcel, nullptr, -1);
        ASSERT_EQ(status, STATUS_OK);
    }
}

/* What the platform answers when a string read meets a null string: the
 * dispatcher must pass exactly that on. */
binder_status_t nullStringReadStatus() {
    // The status is found by making the platform read such a string here, so the tests that use it
    // name no constant of their own for it.
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
    // Writing leaves the position at the end of the parcel. Without going back to 0 the read below
    // would find no data and report that instead of the null string.
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::string text;
    return ndk::AParcel_readData(parcel.get(), &text);
}

/* Reads the status header at the head of a reply. */
ndk::ScopedAStatus readHeader(const AParcel* reply) {
    // The read fills the owning status through getR() and moves the parcel's position past the
    // header, so a result string or number can be read next. Call it once per reply, before
    // reading the result.
    ndk::ScopedAStatus status;
    EXPECT_EQ(AParcel_readStatusHeader(reply, status.getR()), STATUS_OK);
    return status;
}

// Expects the read position to stand at the end of the parcel, so it belongs after the last
// expected value. A surplus string is caught too, since its leading length would be read as an
// int32 and the status would then be OK.
void expectNothingMore(const AParcel* reply) {
    int32_t more = 0;
    EXPECT_EQ(AParcel_readInt32(reply, &more), STATUS_NOT_ENOUGH_DATA);
}

// Sends whole transactions through the platform to a service in this same process. GoogleTest
// builds a new fixture for each test, so recorded calls do not pass from one test to the next;
// loops inside a test call renew() where each round needs a service of its own.
class Dispatcher : public ::testing::Test {
  protected:
    // The reply may be null, for instance after a one-way or a refused transaction, so tests check
    // it before reading unless a reply is certain.
    struct Outcome {
        binder_status_t transport = STATUS_OK;
        ndk::ScopedAParcel reply;
    };

    /* armFault runs once the request is written, just before the transaction. */
    Outcome transact(uint32_t code, const Request& request, binder_flags_t flags = kTwoWay,
                     const std::function<void()>& armFault = [] {}) {
        Outcome outcome;
        ndk::ScopedAParcel in;
        // The parcel has to be prepared for the very binder that transact is then called on; the
        // platform ties the two together.
        EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
        write(in.get(), request);
        // The request itself is written with the same parcel functions that a test makes fail.
        // Armed any earlier, a fault on AParcel_writeString would hit the string of a
        // get_sched_data request instead of the reply.
        armFault();
        // AIBinder_transact takes the request over, whatever its outcome, and clears the slot. The
        // scoped owner must therefore let go first, or the parcel would be deleted twice; the
        // check after the call confirms the slot was cleared.
        AParcel* inSlot = in.release();
        outcome.transport = AIBinder_transact(binder.get(), code, &inSlot, outcome.reply.getR(), flags);
        EXPECT_EQ(inSlot, nullptr);
        return outcome;
    }

    /* A new service and binder in place of the fixture's. */
    void renew() {
        // Dropping the old binder first gives up the reference held by its user data, so replacing
        // the service below releases the old one's last owner. The new service starts with no
        // recorded calls, an OK answer and no result.
        binder = ndk::SpAIBinder();
        service = ndk::SharedRefBase::make<RecordingService>();
        binder = service->asBinder();
    }

    /* Owners outside a call: the test's reference and the binder's user data. */
    static constexpr long kOwnersAtRest = 2;
    /* During a call the dispatcher holds one more. */
    static constexpr long kOwnersInCall = kOwnersAtRest + 1;

    // The service must stay declared before the binder: members are initialised in this order and
    // the binder is made from the service. They are destroyed in reverse, so the test's own
    // reference outlives the binder.
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder binder = service->asBinder();
};

// One service receives the whole series of six codes, each sent two-way and one-way, so the checks
// after the loops cover all twelve transactions.
TEST_F(Dispatcher, CodesOutsideTheTableAreRefusedUnreadAndUncalled) {
    // A full request for every code, so that a dispatcher that read one
    // anyway would find something to read.
    const Request full = {int64_t{1}, std::string("text"), int32_t{2}, int32_t{3}};
    // The codes include both ends of the unsigned range, and two values, 0x80000000 and
    // 0xFFFFFFFF, that would turn negative if a code were handled as a signed 32-bit number.
    for (uint32_t code : {0u, 4u, 0xFFFFFDu, 0x1000000u, 0x80000000u, 0xFFFFFFFFu}) {
        for (binder_flags_t flags : {kTwoWay, kOneWay}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " flags " << flags);
            Outcome outcome = transact(code, full, flags);
            EXPECT_EQ(outcome.transport, STATUS_UNKNOWN_TRANSACTION);
            // Whether a refused transaction still yields a reply parcel is left open; if there is
            // one, it must be empty.
            if (outcome.reply.get() != nullptr) {
                EXPECT_EQ(AParcel_getDataSize(outcome.reply.get()), 0);
            }
        }
    }
    EXPECT_TRUE(service->calls().empty());
    // A count above two here would mean that a refused transaction had kept a reference to the
    // service.
    EXPECT_EQ(service->owners(), kOwnersAtRest);
}

TEST_F(Dispatcher, QueriesAreAnsweredWithTheStubsFixedValuesWithoutTheService) {
    // The service answers every operation with a failure: the queries do not
    // consult it. Extra request values are ignored.
    service->answer = [] { return ndk::ScopedAStatus::fromServiceSpecificError(9); };
    // Neither query takes an argument, so both values are surplus.
    const Request ignored = {int32_t{7}, std::string("ignored")};

    Outcome hash = transact(kGetHash, ignored);
    ASSERT_EQ(hash.transport, STATUS_OK);
    ASSERT_NE(hash.reply.get(), nullptr);
    EXPECT_TRUE(readHeader(hash.reply.get()).isOk());
    std::string hashText;
    ASSERT_EQ(ndk::AParcel_readData(hash.reply.get(), &hashText), STATUS_OK);
    // The hash is spelled out instead of compared with ISchedAidlInterface::hash, so a change to
    // that constant fails here.
    EXPECT_EQ(hashText, "c2816c5eaacfdb19a786ac0b4395a571b0af25f3");
    expectNothingMore(hash.reply.get());

    Outcome version = transact(kGetVersion, ignored);
    ASSERT_EQ(version.transport, STATUS_OK);
    ASSERT_NE(version.reply.get(), nullptr);
    EXPECT_TRUE(readHeader(version.reply.get()).isOk());
    int32_t versionNumber = 0;
    ASSERT_EQ(AParcel_readInt32(version.reply.get(), &versionNumber), STATUS_OK);
    EXPECT_EQ(versionNumber, 1);
    expectNothingMore(version.reply.get());

    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(service->owners(), kOwnersAtRest);
}

TEST_F(Dispatcher, GetSchedDataRepliesWithStatusHeaderAndResultOnlyWhenOk) {
    // The explicit length 3 keeps the byte after the NUL; built from the literal alone, the string
    // would end after "a".
    const std::string withNul("a\0b", 3);
    struct Case {
        const char* name;
        std::string argument;
        std::function<ndk::ScopedAStatus()> answer;
        std::optional<std::string> result;  // what the service sets
        binder_exception_t exception;       // of the header read back
        int32_t serviceSpecific;
        std::optional<std::string> replied;  // result string after the header
    } cases[] = {
            {"ok with a result", "query", [] { return ndk::ScopedAStatus::ok(); }, "answer",
             EX_NONE, 0, "answer"},
            {"ok without setting the result", "", [] { return ndk::ScopedAStatus::ok(); },
             std::nullopt, EX_NONE, 0, ""},
            {"bytes cross as they are", withNul, [] { return ndk::ScopedAStatus::ok(); }, withNul,
             EX_NONE, 0, withNul},
            {"failed call with a result set", "query",
             [] { return ndk::ScopedAStatus::fromServiceSpecificError(7); }, "unsent",
             EX_SERVICE_SPECIFIC, 7, std::nullopt},
            // A call status of -74 travels in the header; it is not the
            // transport status -74 of an unknown code.
            {"failed call with the unknown-transaction status", "query",
             [] { return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); }, "unsent",
             EX_TRANSACTION_FAILED, 0, std::nullopt},
    };
    // Each round has its own service, so the recorded calls can be compared with a list of exactly
    // one call.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        service->answer = c.answer;
        service->result = c.result;

        Outcome outcome = transact(kGetSchedData, {c.argument});
        // The transport status is OK even for the failing answers: the failure of a call travels
        // in the reply's header, and the transport reports just whether the transaction itself
        // worked.
        ASSERT_EQ(outcome.transport, STATUS_OK);
        ASSERT_NE(outcome.reply.get(), nullptr);
        ndk::ScopedAStatus header = readHeader(outcome.reply.get());
        ASSERT_NE(header.get(), nullptr);
        EXPECT_EQ(header.getExceptionCode(), c.exception);
        EXPECT_EQ(header.getServiceSpecificError(), c.serviceSpecific);
        // With no string expected, the position stays right behind the header, so the check for
        // nothing more also proves that the "unsent" result was held back.
        if (c.replied) {
            // The text set beforehand makes a read that stores nothing visible. For the service
            // that sets no result, the reply must hold an empty string, not a null one and not
            // nothing.
            std::string replied = "previous";
            ASSERT_EQ(ndk::AParcel_readData(outcome.reply.get(), &replied), STATUS_OK);
            EXPECT_EQ(replied, *c.replied);
        }
        expectNothingMore(outcome.reply.get());
        // The operation has no integer arguments, so both integer fields are 0. The owner count is
        // 3: the test, the binder's user data and the dispatcher.
        EXPECT_EQ(service->calls(),
                  (std::vector<Call>{{"get_sched_data", 0, c.argument, 0, kOwnersInCall}}));
        EXPECT_EQ(service->owners(), kOwnersAtRest);
    }
}

// Three requests, three answers and two flag sets give 18 transactions, each on a new service. The
// requests use the limits of their integer types, so a value narrowed or widened wrongly on the
// way would show in the recorded call.
TEST_F(Dispatcher, OneWayOperationsWriteNoReplyWhateverTheCallStatusOrFlags) {
    struct Case {
        const char* name;
        uint32_t code;
        Request request;
        Call expected;
    } cases[] = {
            {"cur_time", kCurTime,
             {std::numeric_limits<int64_t>::min(), std::string("now"), int32_t{-1}},
             {"cur_time", std::numeric_limits<int64_t>::min(), "now", -1, kOwnersInCall}},
            {"cur_time with an empty text", kCurTime,
             {int64_t{0}, std::string(), std::numeric_limits<int32_t>::max()},
             {"cur_time", 0, "", std::numeric_limits<int32_t>::max(), kOwnersInCall}},
            {"sched_msg", kSchedMsg,
             {std::numeric_limits<int32_t>::min(), std::string("msg"), int32_t{42}},
             {"sched_msg", std::numeric_limits<int32_t>::min(), "msg", 42, kOwnersInCall}},
    };
    // Two of the answers are failures, one of them a plain status. Neither may appear as the
    // transport status, and neither may be written to the reply.
    const std::function<ndk::ScopedAStatus()> answers[] = {
            [] { return ndk::ScopedAStatus::ok(); },
            [] { return ndk::ScopedAStatus::fromServiceSpecificError(3); },
            [] { return ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE); },
    };
    for (const Case& c : cases) {
        for (const auto& answer : answers) {
            for (binder_flags_t flags : {kOneWay, kTwoWay}) {
                SCOPED_TRACE(testing::Message() << c.name << " flags " << flags);
                renew();
                service->answer = answer;

                Outcome outcome = transact(c.code, c.request, flags);
                EXPECT_EQ(outcome.transport, STATUS_OK);
                // A one-way transaction promises no reply parcel, so its reply is not looked at.
                if (flags == kTwoWay) {
                    // Sent two-way, the reply comes back empty: no header.
                    ASSERT_NE(outcome.reply.get(), nullptr);
                    EXPECT_EQ(AParcel_getDataSize(outcome.reply.get()), 0);
                }
                // The calls can be compared at once, even after a one-way transaction, because a
                // binder in the same process runs its transaction on the calling thread before
                // transact returns.
                EXPECT_EQ(service->calls(), std::vector<Call>{c.expected});
                EXPECT_EQ(service->owners(), kOwnersAtRest);
            }
        }
    }
}

// This operation does produce a reply, but one-way the sender has no use for it, so the test
// checks the transport status and the recorded call and leaves the reply alone.
TEST_F(Dispatcher, GetSchedDataSentOneWayStillReachesTheService) {
    service->result = "answer";
    Outcome outcome = transact(kGetSchedData, {std::string("query")}, kOneWay);
    EXPECT_EQ(outcome.transport, STATUS_OK);
    EXPECT_EQ(service->calls(),
              (std::vector<Call>{{"get_sched_data", 0, "query", 0, kOwnersInCall}}));
}

TEST_F(Dispatcher, TruncatedOrNullRequestFailsWithTheFirstFailedReadAndCallsNothing) {
    const binder_status_t nullString = nullStringReadStatus();
    // If reading a null string gave OK, the null-string cases below would expect success, so the
    // test stops here in that event.
    ASSERT_NE(nullString, STATUS_OK);
    struct Case {
        const char* name;
        uint32_t code;
        // The truncated requests end before each argument in turn. The null-string cases still
        // carry their later int32, so their failure can come from the string alone and not from a
        // lack of data.
        Request request;
        binder_status_t expected;
    } cases[] = {
            {"cur_time empty", kCurTime, {}, STATUS_NOT_ENOUGH_DATA},
            {"cur_time ends after the int64", kCurTime, {int64_t{1}}, STATUS_NOT_ENOUGH_DATA},
            {"cur_time ends after the string", kCurTime, {int64_t{1}, std::string("s")},
             STATUS_NOT_ENOUGH_DATA},
            {"cur_time with a null string", kCurTime, {int64_t{1}, NullString{}, int32_t{2}},
             nullString},
            {"get_sched_data empty", kGetSchedData, {}, STATUS_NOT_ENOUGH_DATA},
            {"get_sched_data with a null string", kGetSchedData, {NullString{}}, nullString},
            {"sched_msg empty", kSchedMsg, {}, STATUS_NOT_ENOUGH_DATA},
            {"sched_msg ends after the first int32", kSchedMsg, {int32_t{1}},
             STATUS_NOT_ENOUGH_DATA},
            {"sched_msg ends after the string", kSchedMsg, {int32_t{1}, std::string("s")},
             STATUS_NOT_ENOUGH_DATA},
            {"sched_msg with a null string", kSchedMsg, {int32_t{1}, NullString{}, int32_t{2}},
             nullString},
    };
    // All cases share one service, so a single call made for any of them would show in the check
    // after the loops.
    for (const Case& c : cases) {
        for (binder_flags_t flags : {kTwoWay, kOneWay}) {
            SCOPED_TRACE(testing::Message() << c.name << " flags " << flags);
            Outcome outcome = transact(c.code, c.request, flags);
            EXPECT_EQ(outcome.transport, c.expected);
            if (outcome.reply.get() != nullptr) {
                EXPECT_EQ(AParcel_getDataSize(outcome.reply.get()), 0);
            }
        }
    }
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(service->owners(), kOwnersAtRest);
}

// The three operations run in turn on one service, and the expected calls are collected in the
// same order, so the final comparison also checks that each ran once and in sequence.
TEST_F(Dispatcher, ValuesAfterTheLastArgumentAreIgnored) {
    const Request extra = {int32_t{99}, std::string("extra"), int64_t{5}};
    struct Case {
        uint32_t code;
        Request request;
        Call expected;
    } cases[] = {
            {kCurTime, {int64_t{10}, std::string("name"), int32_t{20}},
             {"cur_time", 10, "name", 20, kOwnersInCall}},
            {kGetSchedData, {std::string("query")}, {"get_sched_data", 0, "query", 0, kOwnersInCall}},
            {kSchedMsg, {int32_t{30}, std::string("text"), int32_t{40}},
             {"sched_msg", 30, "text", 40, kOwnersInCall}},
    };
    service->result = "answer";
    std::vector<Call> expected;
    for (Case& c : cases) {
        SCOPED_TRACE(c.expected.operation);
        // The surplus goes behind the operation's own arguments: the cur_time request grows from
        // three values to six, of which the dispatcher should use the first three.
        c.request.insert(c.request.end(), extra.begin(), extra.end());
        Outcome outcome = transact(c.code, c.request);
        EXPECT_EQ(outcome.transport, STATUS_OK);
        expected.push_back(c.expected);
        // The other two operations write no reply, so there is nothing of theirs to read back.
        if (c.code == kGetSchedData) {
            EXPECT_TRUE(readHeader(outcome.reply.get()).isOk());
            std::string replied;
            ASSERT_EQ(ndk::AParcel_readData(outcome.reply.get(), &replied), STATUS_OK);
            EXPECT_EQ(replied, "answer");
        }
    }
    EXPECT_EQ(service->calls(), expected);
}

TEST_F(Dispatcher, FailedReplyWriteBecomesTheTransportStatus) {
    // The effects of a call stand even when its reply cannot be written; the
    // queries never call the service.
    struct Case {
        const char* name;
        uint32_t code;
        Request request;
        bool callFails;
        // The name of the platform function that the recorder is to make fail the next time it is
        // called.
        const char* failingWrite;
        // Serves both as the status the failing write returns and as the transport status expected
        // back. Header and result writes fail with different statuses, so the two cannot be
        // mistaken for each other.
        binder_status_t expected;
        bool serviceCalled;
    } cases[] = {
            {"get_sched_data header", kGetSchedData, {std::string("q")}, false,
             "AParcel_writeStatusHeader", STATUS_NO_MEMORY, true},
            {"get_sched_data result", kGetSchedData, {std::string("q")}, false,
             "AParcel_writeString", STATUS_FAILED_TRANSACTION, true},
            // After a failed call nothing follows the header, so a result
            // write that would fail is never attempted.
            {"get_sched_data failed call", kGetSchedData, {std::string("q")}, true,
             "AParcel_writeString", STATUS_OK, true},
            {"hash header", kGetHash, {}, false, "AParcel_writeStatusHeader", STATUS_NO_MEMORY,
             false},
            {"hash result", kGetHash, {}, false, "AParcel_writeString", STATUS_FAILED_TRANSACTION,
             false},
            {"version header", kGetVersion, {}, false, "AParcel_writeStatusHeader",
             STATUS_NO_MEMORY, false},
            {"version result", kGetVersion, {}, false, "AParcel_writeInt32",
             STATUS_FAILED_TRANSACTION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        service->result = "answer";
        if (c.callFails) service->answer = [] { return ndk::ScopedAStatus::fromServiceSpecificError(1); };
        Outcome outcome = transact(c.code, c.request, kTwoWay, [&] {
            // The case that expects OK still arms a real error. If the dispatcher tried to write
            // the result after the failed call, the transport status would be STATUS_NO_MEMORY and
            // the check below would fail.
            hwsched_recorder_fail_next(c.failingWrite, c.expected == STATUS_OK ? STATUS_NO_MEMORY
                                                                               : c.expected);
        });
        // The fault is kept by the recorder and not by the fixture, so renew() does not clear it.
        // Left armed, it could strike a string written by a later case or test.
        hwsched_recorder_fail_next("", STATUS_OK);  // disarm what was not used
        EXPECT_EQ(outcome.transport, c.expected);
        EXPECT_EQ(service->calls().size(), c.serviceCalled ? 1u : 0u);
        EXPECT_EQ(service->owners(), kOwnersAtRest);
    }
}

/* The dispatcher called the way the platform calls it, but with binders and
 * parcels that the test holds: the reply parcel can be looked at whatever the
 * outcome, and binders without a service implementation can be given. */
class DispatcherCalledDirectly : public ::testing::Test {
  protected:
    // Unlike the other fixture's outcome, the reply here is the very parcel the dispatcher wrote
    // to, kept whatever status it returned.
    struct Outcome {
        binder_status_t transport;
        ndk::ScopedAParcel reply;
    };

    /* reply: where the dispatcher writes; a new parcel when not given. */
    static Outcome call(AIBinder* target, uint32_t code, const Request& request,
                        AParcel* reply = nullptr) {
        // The callback comes from the recorder, which lets the test call it with any binder,
        // including null.
        AIBinder_Class_onTransact dispatch = hwsched_recorder_transaction_callback();
        EXPECT_NE(dispatch, nullptr);
        // A plain parcel is not tied to a binder, so a request can also be made for a null target.
        // It holds just the values, with nothing in front of them.
        ndk::ScopedAParcel in(AParcel_create());
        write(in.get(), request);
        // Without this the dispatcher would start at the end of the request and every read would
        // run out of data.
        EXPECT_EQ(AParcel_setDataPosition(in.get(), 0), STATUS_OK);
        // The outcome becomes the owner of a reply passed in, so the caller must have released it.
        Outcome outcome{STATUS_OK, ndk::ScopedAParcel(reply != nullptr ? reply : AParcel_create())};
        outcome.transport = dispatch(target, code, in.get(), outcome.reply.get());
        // Moves back to the start, so that readHeader() begins at the header; the size of the data
        // stays the same.
        EXPECT_EQ(AParcel_setDataPosition(outcome.reply.get(), 0), STATUS_OK);
        return outcome;
    }
};

// Covers refusals and failed reads at the dispatcher itself, where the reply parcel always exists,
// so its size can be checked without the null test that the platform route needs.
TEST_F(DispatcherCalledDirectly, RefusedAndUnreadableRequestsLeaveTheReplyUntouched) {
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder binder = service->asBinder();
    struct Case {
        uint32_t code;
        Request request;
        binder_status_t expected;
    } cases[] = {
            {4, {std::string("query")}, STATUS_UNKNOWN_TRANSACTION},
            {0xFFFFFFFF, {std::string("query")}, STATUS_UNKNOWN_TRANSACTION},
            {kGetSchedData, {}, STATUS_NOT_ENOUGH_DATA},
            {kGetSchedData, {NullString{}}, nullStringReadStatus()},
            {kCurTime, {int64_t{1}}, STATUS_NOT_ENOUGH_DATA},
            {kSchedMsg, {int32_t{1}, std::string("s")}, STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        Outcome outcome = call(binder.get(), c.code, c.request);
        EXPECT_EQ(outcome.transport, c.expected);
        EXPECT_EQ(AParcel_getDataSize(outcome.reply.get()), 0);
    }
    EXPECT_TRUE(service->calls().empty());
}

/* A binder of another class, whose create callback gives no user data. */
AIBinder* newForeignBinder() {
    // The static keeps the class to one definition per process, however often a foreign binder is
    // made. The lambdas capture nothing, which lets them convert to the plain function pointers
    // the platform takes.
    static AIBinder_Class* const foreign = AIBinder_Class_define(
            "test.Foreign", [](void*) -> void* { return nullptr; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_OK;
            });
    // The caller receives the one strong reference and has to release it.
    return AIBinder_new(foreign, nullptr);
}

TEST_F(DispatcherCalledDirectly, BinderWithoutServiceAnswersQueriesAndRefusesOperations) {
    ndk::SpAIBinder foreign(newForeignBinder());
    ASSERT_NE(foreign.get(), nullptr);
    // The case depends on the user data being null: any other pointer could be taken by the
    // dispatcher for a service.
    ASSERT_EQ(AIBinder_getUserData(foreign.get()), nullptr);
    for (AIBinder* target : {static_cast<AIBinder*>(nullptr), foreign.get()}) {
        SCOPED_TRACE(target == nullptr ? "null binder" : "binder without user data");

        // The operations read their request, then find no one to call: a
        // dead-object answer and no reply, never a call through null.
        const Request full = {int64_t{1}, std::string("s"), int32_t{2}};
        const Request query = {std::string("q")};
        const Request message = {int32_t{1}, std::string("s"), int32_t{2}};
        // The pairs hold copies of the requests, each with the arguments its operation reads, so
        // no read can fail before the service is looked for.
        for (auto [code, request] : {std::pair{kCurTime, full}, std::pair{kGetSchedData, query},
                                     std::pair{kSchedMsg, message}}) {
            Outcome outcome = call(target, code, request);
            EXPECT_EQ(outcome.transport, STATUS_DEAD_OBJECT) << "code " << code;
            EXPECT_EQ(AParcel_getDataSize(outcome.reply.get()), 0) << "code " << code;
        }

        // A failed read still reports itself first.
        EXPECT_EQ(call(target, kGetSchedData, {}).transport, STATUS_NOT_ENOUGH_DATA);
        // The code is judged before the service is looked for, so an unknown code is reported as
        // such even on a null binder.
        EXPECT_EQ(call(target, 4, full).transport, STATUS_UNKNOWN_TRANSACTION);

        // The version and hash are fixed values, so both queries succeed in full without a
        // service.
        Outcome version = call(target, kGetVersion, {});
        ASSERT_EQ(version.transport, STATUS_OK);
        EXPECT_TRUE(readHeader(version.reply.get()).isOk());
        int32_t versionNumber = 0;
        EXPECT_EQ(AParcel_readInt32(version.reply.get(), &versionNumber), STATUS_OK);
        EXPECT_EQ(versionNumber, 1);

        Outcome hash = call(target, kGetHash, {});
        ASSERT_EQ(hash.transport, STATUS_OK);
        EXPECT_TRUE(readHeader(hash.reply.get()).isOk());
        std::string hashText;
        EXPECT_EQ(ndk::AParcel_readData(hash.reply.get(), &hashText), STATUS_OK);
        EXPECT_EQ(hashText, ISchedAidlInterface::hash);
    }
}

// The owners can be counted through the test: two after asBinder(), one after reset(), two while
// the dispatcher calls, one after the binder has gone, and none once the dispatcher lets go.
TEST_F(DispatcherCalledDirectly, ServiceLeftWithoutOwnersDuringTheCallGoesOnlyAfterTheReply) {
    // During the call the binder's last strong reference goes, and with it
    // the service's last owner but the dispatcher's own: the service must
    // outlive the call and go once the reply has been written.
    ndk::ScopedAParcel reply(AParcel_create());
    // The parcel's ownership moves into call() below, but the parcel itself stays alive in the
    // outcome, so this pointer is valid when the destructor hook uses it and until the outcome
    // goes.
    AParcel* replyParcel = reply.get();
    // No parcel has a size of -1, so the check for more than 0 also fails if the hook never ran.
    int32_t replySizeWhenDestroyed = -1;
    bool destroyed = false;

    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    // Releasing the scoped owner leaves the single strong reference with the raw pointer; the hook
    // that runs during the call gives it back.
    AIBinder* binder = service->asBinder().release();
    service->result = "answer";
    service->destroyed = &destroyed;
    service->onDestroyed = [&] { replySizeWhenDestroyed = AParcel_getDataSize(replyParcel); };
    // Runs inside get_sched_data, after the result is set and before the answer is given, so the
    // service still uses its own members after its binder has gone.
    service->duringCall = [binder] { AIBinder_decStrong(binder); };
    // Leaves the binder's user data as the service's one owner until the call begins.
    service.reset();

    // The binder is destroyed during this call, so the pointer must not be used afterwards.
    Outcome outcome = call(binder, kGetSchedData, {std::string("q")}, reply.release());
    EXPECT_EQ(outcome.transport, STATUS_OK);
    EXPECT_TRUE(destroyed);
    EXPECT_GT(replySizeWhenDestroyed, 0);
    // Equal sizes show that the reply was already complete when the service was destroyed; the
    // check for more than 0 alone would accept one that held just its header.
    EXPECT_EQ(replySizeWhenDestroyed, AParcel_getDataSize(outcome.reply.get()));
    EXPECT_TRUE(readHeader(outcome.reply.get()).isOk());
    std::string replied;
    EXPECT_EQ(ndk::AParcel_readData(outcome.reply.get(), &replied), STATUS_OK);
    EXPECT_EQ(replied, "answer");
}

}  // namespace
