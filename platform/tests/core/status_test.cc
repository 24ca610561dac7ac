/*
 * Checks what AStatus objects report, both straight from their factories and after a trip through
 * a parcel's status header. A table pairs each factory call with the values expected from the
 * getters; one test queries the fresh status, another writes it to a parcel, rewinds, reads it
 * back and compares it with the same row. The other tests cover a header assembled by hand, a long
 * message and null arguments. Except in the null test, owning pointers hold the statuses and
 * parcels, so they are freed even when a failed ASSERT returns early.
 */
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// AStatus is an opaque C type that has to be freed by its own function, so the default deleter
// will not do. unique_ptr does not call this for a null pointer.
struct StatusDeleter {
    void operator()(AStatus* status) const { AStatus_delete(status); }
};
using Status = std::unique_ptr<AStatus, StatusDeleter>;

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

// Copies the text first, because AStatus_getDescription hands out a string that the caller must
// give back to AStatus_deleteDescription. The result stays valid after both that string and the
// status are gone.
std::string describe(const AStatus* status) {
    const char* text = AStatus_getDescription(status);
    std::string copy(text);
    AStatus_deleteDescription(text);
    return copy;
}

struct Family {
    const char* name;
    // Returns a new status on each call, owned by the caller. Storing a callable rather than a
    // status keeps rows copyable, which filling a vector from an initializer list requires.
    std::function<AStatus*()> make;
    bool ok;
    binder_exception_t exception;
    // Can be 0 even when the exception is EX_SERVICE_SPECIFIC, so 0 here does not mean success.
    int32_t serviceSpecific;
    // Stays STATUS_OK for failures other than EX_TRANSACTION_FAILED: the EX_SECURITY rows have ok
    // false and still expect STATUS_OK here.
    binder_status_t status;
    // Dropped for EX_NONE: that row passes "ignored" and expects no message back.
    const char* message;
    // Fragments are searched for one by one, so their order and the text between them are left
    // open.
    std::vector<std::string> inDescription;
};

std::vector<Family> families() {
    // This value has no positive counterpart in int32_t, so it catches code that negates an error.
    // It is also the value of STATUS_UNKNOWN_ERROR, which is why the fromStatus row built from it
    // expects that name in its description.
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    std::vector<Family> all = {
        {"newOk", [] { return AStatus_newOk(); }, true, EX_NONE, 0, STATUS_OK, "", {"OK"}},
        {"fromStatus(0)", [] { return AStatus_fromStatus(STATUS_OK); }, true, EX_NONE, 0,
         STATUS_OK, "", {"OK"}},
        {"fromExceptionCode(EX_NONE) with message",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_NONE, "ignored"); }, true, EX_NONE,
         0, STATUS_OK, "", {"OK"}},
        {"fromStatus(DEAD_OBJECT)", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT, "",
         {"-129", "EX_TRANSACTION_FAILED", "DEAD_OBJECT"}},
        {"fromStatus(UNKNOWN_TRANSACTION)",
         [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_TRANSACTION, "", {"UNKNOWN_TRANSACTION"}},
        {"fromStatus(INT32_MIN)", [=] { return AStatus_fromStatus(kMin); }, false,
         EX_TRANSACTION_FAILED, 0, kMin, "", {"UNKNOWN_ERROR"}},
        {"fromStatus(unnamed code)", [] { return AStatus_fromStatus(-12345); }, false,
         EX_TRANSACTION_FAILED, 0, -12345, "", {"-12345"}},
        {"fromExceptionCode(EX_SECURITY)", [] { return AStatus_fromExceptionCode(EX_SECURITY); },
         false, EX_SECURITY, 0, STATUS_OK, "", {"-1", "EX_SECURITY"}},
        {"fromExceptionCodeWithMessage",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "not yet"); }, false,
         EX_ILLEGAL_STATE, 0, STATUS_OK, "not yet", {"EX_ILLEGAL_STATE", "not yet"}},
        {"fromExceptionCode(EX_TRANSACTION_FAILED) reports a failure code",
         [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_ERROR, "", {"UNKNOWN_ERROR"}},
        {"fromServiceSpecificError(0)", [] { return AStatus_fromServiceSpecificError(0); }, false,
         EX_SERVICE_SPECIFIC, 0, STATUS_OK, "", {"EX_SERVICE_SPECIFIC"}},
        {"fromServiceSpecificErrorWithMessage",
         [=] { return AStatus_fromServiceSpecificErrorWithMessage(kMin, "deep"); }, false,
         EX_SERVICE_SPECIFIC, kMin, STATUS_OK, "deep", {"-8", "-2147483648", "deep"}},
        {"unknown exception code", [] { return AStatus_fromExceptionCode(-77); }, false, -77, 0,
         STATUS_OK, "", {"-77"}},
    };
    // Every exception without a code of its own carries only its message.
    const std::pair<binder_exception_t, const char*> plain[] = {
        {EX_SECURITY, "EX_SECURITY"},
        {EX_BAD_PARCELABLE, "EX_BAD_PARCELABLE"},
        {EX_ILLEGAL_ARGUMENT, "EX_ILLEGAL_ARGUMENT"},
        {EX_NULL_POINTER, "EX_NULL_POINTER"},
        {EX_ILLEGAL_STATE, "EX_ILLEGAL_STATE"},
        {EX_NETWORK_MAIN_THREAD, "EX_NETWORK_MAIN_THREAD"},
        {EX_UNSUPPORTED_OPERATION, "EX_UNSUPPORTED_OPERATION"},
        {EX_PARCELABLE, "EX_PARCELABLE"},
    };
    for (const auto& [exception, name] : plain) {
        // Structured bindings cannot be captured by a lambda in C++17, hence the named copy. The
        // lambda takes it by value because it runs after this function has returned.
        binder_exception_t code = exception;
        // The row keeps only the name pointer, which remains valid because it points to a string
        // literal.
        all.push_back({name,
                       [code] { return AStatus_fromExceptionCodeWithMessage(code, "why"); },
                       false,
                       code,
                       0,
                       STATUS_OK,
                       "why",
                       {std::to_string(code), name, "why"}});
    }
    return all;
}

TEST(Status, EachFamilyReportsItsFieldsAndADescription) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        Status status(f.make());
        // Ends the whole test, not just this row, so later rows go unchecked after a failure here.
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(AStatus_isOk(status.get()), f.ok);
        EXPECT_EQ(AStatus_getExceptionCode(status.get()), f.exception);
        EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), f.serviceSpecific);
        EXPECT_EQ(AStatus_getStatus(status.get()), f.status);
        // Compares characters; EXPECT_EQ on two C strings would compare addresses.
        EXPECT_STREQ(AStatus_getMessage(status.get()), f.message);
        std::string description = describe(status.get());
        for (const std::string& part : f.inDescription) {
            EXPECT_NE(description.find(part), std::string::npos) << description;
        }
    }
}

TEST(Status, StatusHeaderReadsBackEqualToTheOneWritten) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        Status written(f.make());
        Parcel parcel(AParcel_create());
        ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(parcel.get(), 77), STATUS_OK);  // what follows the header
        // Reads and writes share one position, so without the rewind the header would be read from
        // behind the marker.
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);

        AStatus* raw = nullptr;
        ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), STATUS_OK);
        // The read hands over a new status, which the holder now frees on every way out.
        Status read(raw);
        EXPECT_EQ(AStatus_isOk(read.get()), f.ok);
        EXPECT_EQ(AStatus_getExceptionCode(read.get()), f.exception);
        EXPECT_EQ(AStatus_getServiceSpecificError(read.get()), f.serviceSpecific);
        EXPECT_EQ(AStatus_getStatus(read.get()), f.status);
        EXPECT_STREQ(AStatus_getMessage(read.get()), f.message);
        EXPECT_EQ(describe(read.get()), describe(written.get()));
        // Getting the marker back shows that the header reader consumed exactly what the writer
        // produced; stopping short or running over would give other bytes.
        int32_t next = 0;
        ASSERT_EQ(AParcel_readInt32(parcel.get(), &next), STATUS_OK);
        EXPECT_EQ(next, 77);
    }
}

TEST(Status, ReceivedFailureWithoutATransportCodeStillReportsFailure) {
    // A peer's header claims a transport failure but carries code 0.
    Parcel parcel(AParcel_create());
    // The order matters: exception code, message, then the transport code that goes with
    // EX_TRANSACTION_FAILED.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), EX_TRANSACTION_FAILED), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), "", 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    AStatus* raw = nullptr;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), STATUS_OK);
    Status read(raw);
    EXPECT_FALSE(AStatus_isOk(read.get()));
    // The substitute code is left open. What matters is that a caller who looks only at the status
    // does not take the call for a success.
    EXPECT_NE(AStatus_getStatus(read.get()), STATUS_OK);
}

TEST(Status, LongMessageSurvivesTheStatusHeader) {
    // Longer than 65535, so a length squeezed into 16 bits would wrap to 4464 and fail the
    // comparison.
    const std::string message(70000, 'm');
    Status written(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, message.c_str()));
    Parcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    AStatus* raw = nullptr;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &raw), STATUS_OK);
    Status read(raw);
    EXPECT_EQ(AStatus_getMessage(read.get()), message);
}

TEST(Status, NullStatusIsIgnoredOrReadAsOk) {
    AStatus_delete(nullptr);
    EXPECT_TRUE(AStatus_isOk(nullptr));
    EXPECT_STREQ(AStatus_getMessage(nullptr), "");
    EXPECT_EQ(AStatus_getExceptionCode(nullptr), EX_NONE);
    // A null message is accepted too, and the getter still returns a readable string. This status
    // is held by a raw pointer, hence the explicit delete below.
    AStatus* message = AStatus_fromExceptionCodeWithMessage(EX_SECURITY, nullptr);
    EXPECT_STREQ(AStatus_getMessage(message), "");
    AStatus_delete(message);
}

}  // namespace
