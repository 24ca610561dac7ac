/*
 * Checks how the words of a call become a typed request and how a request is shown again. Accepted
 * calls are read back through the variant that parseCall fills, refused ones are run from a table
 * of bad inputs and matched against part of the error, and the last test covers describeCall and
 * operationName.
 */
#include "call_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hwsched::cli {
namespace {

using Words = std::vector<std::string>;

TEST(ParseCall, ReadsEachOperationWithItsArguments) {
    // The numbers sit exactly on the ends of the INT64 and INT32 ranges, showing that the limits
    // themselves are accepted. The ASSERT stops the test before the request of a failed parse is
    // read.
    ParsedCall cur = parseCall("cur_time", {"-9223372036854775808", "clock", "2147483647"});
    ASSERT_TRUE(cur.ok) << cur.error;
    const auto& c = std::get<CurTimeCall>(cur.request);
    EXPECT_EQ(c.time, INT64_MIN);
    EXPECT_EQ(c.name, "clock");
    EXPECT_EQ(c.source, INT32_MAX);

    // An empty text is a valid argument and is not taken for a missing one.
    ParsedCall msg = parseCall("sched_msg", {"-2147483648", "", "0"});
    ASSERT_TRUE(msg.ok) << msg.error;
    const auto& m = std::get<SchedMsgCall>(msg.request);
    EXPECT_EQ(m.kind, INT32_MIN);
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(m.value, 0);

    // The query is one word to the parser, so its spaces and leading digits come through
    // unchanged.
    ParsedCall get = parseCall("get_sched_data", {"12 not a number"});
    ASSERT_TRUE(get.ok) << get.error;
    EXPECT_EQ(std::get<GetSchedDataCall>(get.request).query, "12 not a number");

    EXPECT_TRUE(std::holds_alternative<VersionCall>(parseCall("version", {}).request));
    EXPECT_TRUE(std::holds_alternative<HashCall>(parseCall("hash", {}).request));
}

// One refused call: args holds the words after the operation name.
struct BadCall {
    std::string operation;
    Words args;
    std::string error;  // a part of the message that names what is wrong
};

class ParseCallRefuses : public testing::TestWithParam<BadCall> {};

TEST_P(ParseCallRefuses, NamingTheWrongArgument) {
    const BadCall& bad = GetParam();
    ParsedCall parsed = parseCall(bad.operation, bad.args);
    EXPECT_FALSE(parsed.ok);
    // Looks for a substring, so the text around the named argument may change without breaking the
    // test.
    EXPECT_NE(parsed.error.find(bad.error), std::string::npos) << parsed.error;
}

// Arguments are counted from 1, and when several are missing the first is named. The range cases
// lie one step past a limit, such as 2147483648 for INT32. Hexadecimal, a fraction, an empty word
// and a leading space are reported as not decimal, rather than as out of range.
INSTANTIATE_TEST_SUITE_P(
        BadArguments, ParseCallRefuses,
        testing::Values(
                BadCall{"ping", {}, "unknown operation 'ping'"},
                BadCall{"cur_time", {"1", "n"}, "argument 3 SOURCE is missing"},
                BadCall{"cur_time", {}, "argument 1 TIME is missing"},
                BadCall{"cur_time", {"1", "n", "2", "3"}, "unexpected argument 4 '3'"},
                BadCall{"cur_time",
                        {"9223372036854775808", "n", "1"},
                        "argument 1 TIME is out of range for INT64"},
                BadCall{"cur_time",
                        {"1", "n", "2147483648"},
                        "argument 3 SOURCE is out of range for INT32"},
                BadCall{"sched_msg",
                        {"-2147483649", "t", "1"},
                        "argument 1 KIND is out of range for INT32"},
                BadCall{"sched_msg", {"1", "t", "1.5"}, "argument 3 VALUE must be a decimal INT32"},
                BadCall{"sched_msg", {"0x10", "t", "1"}, "argument 1 KIND must be a decimal INT32"},
                BadCall{"sched_msg", {"", "t", "1"}, "argument 1 KIND must be a decimal INT32"},
                BadCall{"sched_msg", {" 1", "t", "1"}, "argument 1 KIND must be a decimal INT32"},
                BadCall{"get_sched_data", {}, "argument 1 QUERY is missing"},
                BadCall{"get_sched_data", {"a", "b"}, "unexpected argument 2 'b'"},
                BadCall{"version", {"1"}, "unexpected argument 1 '1'"},
                BadCall{"hash", {"x"}, "unexpected argument 1 'x'"}));

// The text holds two quotes and a real newline; the expected output shows them as backslash
// escapes, keeping the description on one line. The version call is described as
// getInterfaceVersion(), not by its command line word, whereas operationName returns such a word.
TEST(DescribeCall, QuotesTextsSoThatEveryByteShows) {
    EXPECT_EQ(describeCall(std::get<SchedMsgCall>(
                      parseCall("sched_msg", {"1", "a \"b\"\n", "2"}).request)),
              "sched_msg(1, \"a \\\"b\\\"\\n\", 2)");
    EXPECT_EQ(describeCall(VersionCall{}), "getInterfaceVersion()");
    EXPECT_STREQ(operationName(GetSchedDataCall{}), "get_sched_data");
}

}  // namespace
}  // namespace hwsched::cli
