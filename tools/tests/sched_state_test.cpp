/*
 * Feeds time reports and messages into a SchedState and reads them back in both forms it offers:
 * query(), whose JSON answers ask() parses, and describe(), which gives plain text. Each test
 * builds its own state, so none depends on another having run. Outside the thread test, arrival
 * times derive from one fixed instant, which lets the expected timestamps be written out in full.
 * Loops and expected counts are built from the limits SchedState exports, so they follow when a
 * limit changes.
 */
#include "sched_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace hwsched::reference {
namespace {

using json = nlohmann::json;
using Clock = SchedState::Clock;

// 2025-12-22T10:40:00.123Z
const Clock::time_point kArrival{std::chrono::milliseconds(1766400000123)};

// Parses the answer to a query that must be known. A refusal marks the test as failed but does not
// end it: the parser then gets the text "null", so the failure that shows names the query instead
// of being a parse exception.
json ask(const SchedState& state, const std::string& query) {
    std::optional<std::string> answer = state.query(query);
    EXPECT_TRUE(answer.has_value()) << "query " << query;
    return json::parse(answer.value_or("null"));
}

TEST(SchedState, EmptyStateAnswersZeroCountsAndNoLatestValues) {
    SchedState state;
    const json summary = ask(state, "summary");
    EXPECT_EQ(summary["time_reports"], 0);
    EXPECT_EQ(summary["messages"], 0);
    // On a const json, operator[] cannot add a missing key, so these lookups need both keys to be
    // present with an explicit null.
    EXPECT_TRUE(summary["latest_time"].is_null());
    EXPECT_TRUE(summary["latest_message"].is_null());
    EXPECT_EQ(ask(state, ""), summary);
    EXPECT_EQ(ask(state, "messages")["messages"], json::array());
    EXPECT_EQ(ask(state, "time")["sources"], json::array());
}

TEST(SchedState, RefusesQueriesItDoesNotKnow) {
    SchedState state;
    // Query names match exactly: another case, a trailing space or newline, or a singular for a
    // plural is refused, and a refusal is an empty optional, not an error text.
    for (const char* query : {"Summary", "summary ", "message", "times", "time\n", "{}"}) {
        EXPECT_FALSE(state.query(query).has_value()) << query;
    }
}

TEST(SchedState, KeepsTheLatestReportOfEachSource) {
    SchedState state;
    // The arguments are time, name, source and arrival. Source 1 reports twice with source 2 in
    // between, so three reports leave two entries.
    state.recordTime(100, "first", 1, kArrival);
    state.recordTime(200, "other", 2, kArrival);
    state.recordTime(300, "second", 1, kArrival + std::chrono::seconds(1));

    const json time = ask(state, "time");
    EXPECT_EQ(time["time_reports"], 3);
    ASSERT_EQ(time["sources"].size(), 2u);
    // Source 1 stands first although it reported last, so the list does not run from stalest to
    // newest.
    const json& one = time["sources"][0];
    EXPECT_EQ(one["source"], 1);
    EXPECT_EQ(one["time"], 300);
    EXPECT_EQ(one["name"], "second");
    // The count adds up over a source's reports, while time, name and arrival are replaced by the
    // newest one.
    EXPECT_EQ(one["reports"], 2);
    EXPECT_EQ(one["received"], "2025-12-22T10:40:01.123Z");
    EXPECT_EQ(time["sources"][1]["name"], "other");

    const json summary = ask(state, "summary");
    EXPECT_EQ(summary["sources"], 2);
    EXPECT_EQ(summary["latest_time"]["source"], 1);
    EXPECT_EQ(summary["latest_time"]["time"], 300);
}

TEST(SchedState, MessageLogKeepsTheLatestInOrderWhileCountsCoverEveryMessage) {
    SchedState state;
    // Five messages more than the log holds: numbers 1 to 5 drop out, and the oldest one kept is
    // number 6.
    const int total = static_cast<int>(SchedState::kMessageLogCapacity) + 5;
    for (int i = 1; i <= total; ++i) {
        state.recordMessage(i % 2, "m" + std::to_string(i), i, kArrival);
    }
    const json log = ask(state, "messages");
    EXPECT_EQ(log["total"], total);
    const json& kept = log["messages"];
    ASSERT_EQ(kept.size(), SchedState::kMessageLogCapacity);
    EXPECT_EQ(kept.front()["seq"], 6);
    EXPECT_EQ(kept.front()["text"], "m6");
    EXPECT_EQ(kept.back()["seq"], total);
    EXPECT_EQ(kept.back()["value"], total);
    // Checks that each number follows the one before it, so nothing is missing or out of order
    // between the two ends.
    for (std::size_t i = 1; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i]["seq"].get<int>(), kept[i - 1]["seq"].get<int>() + 1);
    }

    const json summary = ask(state, "summary");
    EXPECT_EQ(summary["messages"], total);
    EXPECT_EQ(summary["messages_kept"], SchedState::kMessageLogCapacity);
    // Kinds alternate by i % 2, and dropped messages still count. Kind 1 starts, so it gets the
    // extra message of an odd total: 105 messages would give 52 of kind 0 and 53 of kind 1.
    EXPECT_EQ(summary["messages_per_kind"], (json{{"0", total / 2}, {"1", total - total / 2}}));
    EXPECT_EQ(summary["latest_message"]["text"], "m" + std::to_string(total));
}

TEST(SchedState, CutsLongTextsAndReportsTheirSize) {
    SchedState state;
    const std::string long_text(SchedState::kMaxKeptTextBytes + 10, 'x');
    state.recordMessage(1, long_text, 0, kArrival);
    state.recordMessage(1, "short", 0, kArrival);
    state.recordTime(1, long_text, 1, kArrival);

    const json kept = ask(state, "messages")["messages"];
    EXPECT_EQ(kept[0]["text"], long_text.substr(0, SchedState::kMaxKeptTextBytes));
    // The size is that of the text as it was received, not as kept. The field appears only on a
    // text that was cut, so its absence means the text is whole.
    EXPECT_EQ(kept[0]["text_bytes"], long_text.size());
    EXPECT_FALSE(kept[1].contains("text_bytes"));
    EXPECT_EQ(ask(state, "time")["sources"][0]["name_bytes"], long_text.size());
}

TEST(SchedState, TextsThatAreNotUtf8OrHoldNulStillGiveValidJson) {
    SchedState state;
    state.recordMessage(1, std::string("bad \xff\xfe end"), 0, kArrival);
    // The length is given because construction from a plain C string would stop at the NUL: 3
    // bytes, the NUL and 6 more make 10.
    state.recordMessage(1, std::string("nul\0inside", 10), 0, kArrival);
    // 0xc3 opens a two-byte UTF-8 sequence, and here the text ends before the second byte.
    state.recordTime(1, std::string("\xc3", 1), 1, kArrival);
    for (const char* query : {"summary", "messages", "time"}) {
        std::optional<std::string> answer = state.query(query);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(json::accept(*answer)) << query;
    }
    // A NUL is valid UTF-8, so unlike the broken bytes it must come back unchanged, with the text
    // after it.
    EXPECT_EQ(ask(state, "messages")["messages"][1]["text"], std::string("nul\0inside", 10));
    EXPECT_NE(state.describe().find("bad "), std::string::npos);
}

TEST(SchedState, ForgetsTheSourceThatReportedLeastRecentlyPastTheLimit) {
    SchedState state;
    const int limit = static_cast<int>(SchedState::kMaxSources);
    // All reports carry the same arrival time, so which source is stalest can only follow from the
    // order of the calls.
    for (int source = 0; source < limit; ++source) state.recordTime(source, "s", source, kArrival);
    state.recordTime(7, "refreshed", 0, kArrival);  // source 0 is now the most recent
    state.recordTime(1, "new", limit, kArrival);

    const json time = ask(state, "time");
    ASSERT_EQ(time["sources"].size(), SchedState::kMaxSources);
    EXPECT_EQ(time["sources"][0]["source"], 0);
    EXPECT_EQ(time["sources"][1]["source"], 2);  // 1 was the stalest
    EXPECT_EQ(time["sources"].back()["source"], limit);
    const json summary = ask(state, "summary");
    EXPECT_EQ(summary["sources_forgotten"], 1);
    // Reports of a forgotten source stay in the total: one for each of the first sources, the
    // refresh of source 0 and the new source.
    EXPECT_EQ(summary["time_reports"], limit + 2);
}

TEST(SchedState, CountsKindsPastTheLimitTogether) {
    SchedState state;
    const int limit = static_cast<int>(SchedState::kMaxKinds);
    // The first kinds up to the limit get counters of their own; the last three share one.
    for (int kind = 0; kind < limit + 3; ++kind) state.recordMessage(kind, "k", 0, kArrival);
    // A kind that already has a counter keeps using it once the table is full, so kind 0 reaches 2
    // and the shared count stays at 3.
    state.recordMessage(0, "again", 0, kArrival);

    const json summary = ask(state, "summary");
    EXPECT_EQ(summary["messages_per_kind"].size(), SchedState::kMaxKinds);
    EXPECT_EQ(summary["messages_per_kind"]["0"], 2);
    EXPECT_EQ(summary["messages_other_kinds"], 3);
    EXPECT_EQ(summary["messages"], limit + 4);
}

TEST(SchedState, DescribeShowsTheSameStateAsText) {
    SchedState state;
    state.recordTime(42, "clock", 3, kArrival);
    state.recordMessage(5, "hello \"quoted\"", 9, kArrival);
    const std::string text = state.describe();
    // Only fragments are looked for, so the text around them may change. The last one shows that
    // quotes inside a message are escaped.
    for (const char* part :
         {"time reports: 1 from 1 source(s)",
          "source 3: time 42, name \"clock\", received 2025-12-22T10:40:00.123Z",
          "messages: 1 received, 1 kept", "per kind: 5=1",
          "#1 2025-12-22T10:40:00.123Z kind 5 value 9 \"hello \\\"quoted\\\"\""}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
    }
}

TEST(SchedState, ConcurrentCallsLoseNothing) {
    SchedState state;
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The state
        // is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&state, t] {
            for (int i = 0; i < kEach; ++i) {
                state.recordMessage(t, "m", i, Clock::now());
                // Each source belongs to one thread, so its last report is certain to be i = 299
                // however the threads interleave.
                state.recordTime(i, "t", t, Clock::now());
                // Readers run among the writers, at i = 0, 50 and so on up to 250. A failed ASSERT
                // here leaves only this lambda, ending its thread's work but not the test.
                if (i % 50 == 0) {
                    ASSERT_TRUE(state.query("messages").has_value());
                    static_cast<void>(state.describe());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const json summary = ask(state, "summary");
    EXPECT_EQ(summary["messages"], kThreads * kEach);
    EXPECT_EQ(summary["time_reports"], kThreads * kEach);
    EXPECT_EQ(summary["sources"], kThreads);
    // Needs room for a counter per thread: with more threads than SchedState::kMaxKinds, some
    // would fall into the shared count.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(summary["messages_per_kind"][std::to_string(t)], kEach);
    }
    const json time = ask(state, "time");
    for (const json& source : time["sources"]) {
        EXPECT_EQ(source["reports"], kEach);
        EXPECT_EQ(source["time"], kEach - 1);
    }
}

}  // namespace
}  // namespace hwsched::reference
