/*
 * Checks how a binder status is put into words and into JSON. A status is built with the NDK's
 * AStatus functions, split up by statusParts(), and the parts go to describeStatus() or
 * statusJson(). Both must show the detail that belongs to the exception.
 */
#include "status_text.h"

#include <android/binder_auto_utils.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace hwsched::cli {
namespace {

// A case holds a function instead of a status, so the status is made only when its turn comes and
// has one owner from then on.
struct StatusCase {
    std::function<AStatus*()> make;
    std::string words;
};

TEST(DescribeStatus, NamesTheExceptionAndWhatItCarries) {
    // A transport status is shown by its STATUS_ name if it has one, else by its errno name and
    // the system's text, as -24 is EMFILE, else as the bare number, as with -12345.
    const StatusCase cases[] = {
            {[] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad query"); },
             "EX_ILLEGAL_ARGUMENT (-3): bad query"},
            {[] { return AStatus_fromServiceSpecificErrorWithMessage(7, "queue full"); },
             "EX_SERVICE_SPECIFIC (-8), service-specific code 7: queue full"},
            {[] { return AStatus_fromServiceSpecificError(-2); },
             "EX_SERVICE_SPECIFIC (-8), service-specific code -2"},
            {[] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); },
             "EX_TRANSACTION_FAILED (-129), transport status STATUS_DEAD_OBJECT (-32)"},
            {[] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); },
             "EX_TRANSACTION_FAILED (-129), transport status STATUS_UNKNOWN_TRANSACTION (-74)"},
            {[] { return AStatus_fromStatus(-EMFILE); },
             "EX_TRANSACTION_FAILED (-129), transport status EMFILE (-24: Too many open files)"},
            {[] { return AStatus_fromStatus(-12345); },
             "EX_TRANSACTION_FAILED (-129), transport status status -12345"},
            {[] { return AStatus_fromExceptionCode(-99); }, "exception -99"},
    };
    for (const StatusCase& c : cases) {
        // Takes ownership of the raw pointer and deletes the status at the end of each round.
        ndk::ScopedAStatus status(c.make());
        EXPECT_EQ(describeStatus(statusParts(status.get())), c.words);
    }
}

TEST(StatusJson, CarriesTheCodeThatTheExceptionNames) {
    ndk::ScopedAStatus specific(AStatus_fromServiceSpecificErrorWithMessage(7, "queue full"));
    const nlohmann::json out = statusJson(statusParts(specific.get()));
    EXPECT_EQ(out["exception"], "EX_SERVICE_SPECIFIC");
    EXPECT_EQ(out["exception_code"], EX_SERVICE_SPECIFIC);
    EXPECT_EQ(out["service_specific"], 7);
    EXPECT_EQ(out["message"], "queue full");
    // The code of the other kind is left out altogether, not set to zero or null, so readers can
    // test for the key.
    EXPECT_FALSE(out.contains("transport_status"));

    ndk::ScopedAStatus dead(AStatus_fromStatus(STATUS_DEAD_OBJECT));
    const nlohmann::json gone = statusJson(statusParts(dead.get()));
    EXPECT_EQ(gone["transport_status"], "STATUS_DEAD_OBJECT");
    EXPECT_EQ(gone["transport_status_code"], STATUS_DEAD_OBJECT);
    EXPECT_FALSE(gone.contains("service_specific"));
}

}  // namespace
}  // namespace hwsched::cli
