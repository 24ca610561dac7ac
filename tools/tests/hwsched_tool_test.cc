// The hwsched tool as a user runs it: each test serves the reference service
// on a registry directory of its own and drives it with the built binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/registry_dir.h"
#include "tool_process.h"

namespace hwsched::tools_test {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

const std::string kDescriptor = "vendor.zelto.hardware.hwsched.ISchedAidlInterface";
// The instance that commands use when none is named on the command line; messages spell it in
// full, so the expected texts are built from it.
const std::string kDefaultInstance = kDescriptor + "/default";
// Compared with the answer to `call hash` and searched for in the demo's output, so it has to
// equal what the served interface reports.
const std::string kHash = "c2816c5eaacfdb19a786ac0b4395a571b0af25f3";

// No service runs until a test starts one, since some tests need none, two, or one with special
// options. The ToolProcess handles are locals of the tests and go away before registry_, so the
// directory is still there while a service is being ended.
class HwschedTool : public ::testing::Test {
  protected:
    EnvChanges env() const { return {{"HWSCHED_REGISTRY_DIR", registry_.path()}}; }

    ToolResult run(const Args& args) { return runTool(args, env()); }

    // `serve` in the background, returned once it says that it serves.
    ToolProcess serve(const Args& extra = {}) {
        Args args = {"serve"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The returned process has already printed its first line, so it is registered and a
        // command run next finds it. That line has been consumed here and a later readLine() gives
        // the one after it.
        ToolProcess server = ToolProcess::start(args, env());
        const std::optional<std::string> line = server.readLine();
        // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns
        // void. A failed start is recorded and the handle is still returned, so the commands that
        // follow in the test will fail too.
        EXPECT_TRUE(line && line->rfind("serving ", 0) == 0)
                << "serve did not start: " << line.value_or("(no line)");
        return server;
    }

    json query(const std::string& what) {
        const ToolResult result = run({"call", "get_sched_data", what});
        EXPECT_EQ(result.exitCode(), 0) << result.describe();
        // The service's answer is JSON text that the tool prints as it is. With exceptions turned
        // off, text that does not parse gives a discarded value, which callers can test for.
        return json::parse(result.out, nullptr, false);
    }

    // One-way calls may still be in flight when the tool that sent them has
    // exited; asks again until the summary shows `ready`, within the bound.
    json waitForSummary(const std::function<bool(const json&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
        json summary;
        do {
            summary = query("summary");
            // is_discarded() has to come first: the predicates index into the summary by key,
            // which a discarded value does not allow. The loop asks at least once, even if the
            // deadline has already passed.
            if (!summary.is_discarded() && ready(summary)) return summary;
        } while (std::chrono::steady_clock::now() < deadline);
        // Running out of time is recorded as a failure here, so callers need no check of their own
        // that the wait succeeded. The last summary is still returned and their comparisons then
        // show how far it got.
        ADD_FAILURE() << "summary never became ready: " << summary.dump();
        return summary;
    }

    // The served process's report once `ready` holds for it, asked again
    // within the bound (what it counts may lag a call that has returned).
    json statsWhen(const std::function<bool(const json&)>& ready) {
        // Unlike waitForSummary(), this adds no failure when the time runs out: it returns the
        // last report, and the caller asserts on the values it needs.
        const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
        json report;
        do {
            const ToolResult stats = run({"stats", "--json"});
            EXPECT_EQ(stats.exitCode(), 0) << stats.describe();
            report = json::parse(stats.out, nullptr, false);
        } while (!(report.is_object() && ready(report)) &&
                 std::chrono::steady_clock::now() < deadline);
        return report;
    }

    // Waits (bounded) until the served process has `watchers` monitors
    // attached, so that calls made next are seen.
    void awaitWatchers(int watchers) {
        const json report =
                statsWhen([&](const json& r) { return r["monitor"]["watchers"] == watchers; });
        // A fatal assertion in a helper leaves the helper only. Callers therefore wrap the call in
        // ASSERT_NO_FATAL_FAILURE, or the test would go on without its monitor attached and then
        // wait for events that were missed.
        ASSERT_EQ(report["monitor"]["watchers"], watchers) << report.dump();
    }

    testing::TempRegistryDir registry_;
};

// The user name of this process's uid, as list shows the owner.
std::string ownUserName() {
    const passwd* own = ::getpwuid(::getuid());
    // getpwuid() returns null for a uid without a passwd entry, as can happen in a container. Its
    // result lies in storage that a later call may overwrite, so the name is copied out at once.
    return own != nullptr ? own->pw_name : "";
}

TEST_F(HwschedTool, ListShowsEachInstanceWithItsInterfaceOwnerPidAndThatItAnswers) {
    ToolProcess server = serve();
    ToolProcess other = serve({"--instance", "other"});

    const ToolResult table = run({"list"});
    ASSERT_EQ(table.exitCode(), 0) << table.describe();
    // rfind with position 0 matches at the start only, so this header has to be the first line of
    // the output. It names the directory read and counts the rows.
    EXPECT_EQ(table.out.rfind("registry " + registry_.path() + ": 2 instances\n", 0), 0u)
            << table.out;
    const std::string owner = std::to_string(::getuid()) + " (" + ownUserName() + ")";
    for (const char* column : {"INSTANCE", "INTERFACE", "PID", "OWNER", "ANSWERS"}) {
        EXPECT_NE(table.out.find(column), std::string::npos) << column << " in " << table.out;
    }
    // Cells are joined as the table prints them, two spaces apart. A pid followed by the owner
    // therefore proves that both stand in neighbouring columns of one row, which two separate
    // searches would not.
    for (const std::string& part :
         {kDefaultInstance + "  " + kDescriptor, std::to_string(server.pid()) + "  " + owner,
          std::to_string(other.pid())}) {
        EXPECT_NE(table.out.find(part), std::string::npos) << part << " in " << table.out;
    }

    const ToolResult listed = run({"list", "--json"});
    ASSERT_EQ(listed.exitCode(), 0) << listed.describe();
    // The whole document is compared, so a missing or an additional key fails, and so does a
    // changed order: default comes before other.
    const json expected = {{"registry", registry_.path()},
                           {"services", json::array({{{"instance", kDefaultInstance},
                                                       {"interface", kDescriptor},
                                                       {"pid", server.pid()},
                                                       {"uid", ::getuid()},
                                                       {"user", ownUserName()},
                                                       {"answers", true}},
                                                      {{"instance", kDescriptor + "/other"},
                                                       {"interface", kDescriptor},
                                                       {"pid", other.pid()},
                                                       {"uid", ::getuid()},
                                                       {"user", ownUserName()},
                                                       {"answers", true}}})}};
    EXPECT_EQ(json::parse(listed.out), expected);

    EXPECT_EQ(other.finish(SIGTERM).exitCode(), 0);
    // The second service has unregistered on SIGTERM, so the header now has to use the singular "1
    // instance".
    const ToolResult one = run({"list"});
    EXPECT_NE(one.out.find(": 1 instance\n"), std::string::npos) << one.out;
}

TEST_F(HwschedTool, AStoppedServiceIsRegisteredButNotAnswering) {
    ToolProcess stopped = serve();
    ToolProcess other = serve({"--instance", "other"});
    // A stopped process keeps its registration but runs no code, so it can be found and not
    // reached. That is the difference between an instance that is absent and one that does not
    // answer.
    ASSERT_TRUE(stopped.stop());

    // A list within a bound shorter than the lookup's own: the one that
    // does not answer costs the list its bound once, and the other answers.
    const ToolResult listed = run({"list", "--json", "--timeout", "500ms"});
    // list still succeeds when a service is silent: its job is to report the state, and the silent
    // one becomes a row with "answers" false and the reason.
    ASSERT_EQ(listed.exitCode(), 0) << listed.describe();
    const json services = json::parse(listed.out)["services"];
    ASSERT_EQ(services.size(), 2u) << listed.out;
    EXPECT_EQ(services[0]["pid"], stopped.pid());
    EXPECT_EQ(services[0]["answers"], false);
    EXPECT_EQ(services[0]["error"], "no answer within 500 ms");
    EXPECT_EQ(services[1]["answers"], true);

    // The call waits for the lookup's answer to its bound and says what it
    // waited for: the registered process, not "no service registered".
    const ToolResult call = run({"call", "--timeout", "500ms", "version"});
    // Exit code 4 is kept for a passed --timeout, apart from 1 for a failed call and 2 for a usage
    // error, so that scripts can tell them apart.
    EXPECT_EQ(call.exitCode(), 4) << call.describe();
    EXPECT_NE(call.err.find("timed out after 500 ms waiting for " + kDefaultInstance + " (pid " +
                            std::to_string(stopped.pid()) + ") to answer"),
              std::string::npos)
            << call.err;

    const ToolResult table = run({"list", "--timeout", "500ms"});
    EXPECT_EQ(table.exitCode(), 0) << table.describe();
    EXPECT_NE(table.out.find("no (no answer within 500 ms)"), std::string::npos) << table.out;
    ASSERT_TRUE(stopped.resume());
}

// The bound is the whole command's at any value, above the few seconds a
// lookup waits for an answer by itself too. The commands run side by side,
// so that the table costs the longest bound once.
TEST_F(HwschedTool, TimeoutIsTheBoundOfTheWholeCommandLookupIncludedAtAnyValue) {
    ToolProcess server = serve();
    ASSERT_TRUE(server.stop());
    struct Row {
        Args command;
        std::string bound;  // as --timeout takes it; empty: the default
        std::string said;   // as the message names it
    };
    std::vector<Row> rows;
    // Four commands with three bounds each make 12 rows. Both forms of call are among them, the
    // named operation and the one by descriptor and code. An empty bound leaves --timeout out and
    // expects the default of 10 s in the message.
    for (const Args& command : {Args{"call", "version"}, Args{"call", "--descriptor", kDescriptor, "--code",
                                                              "16777215", "--reply", "int32"},
                                Args{"wait", "default"}, Args{"dump"}}) {
        rows.push_back({command, "1s", "1 s"});
        rows.push_back({command, "8s", "8 s"});
        rows.push_back({command, "", "10 s"});
    }
    std::vector<ToolProcess> running;
    // The twelve processes are started before the first is waited for. One after the other they
    // would take the sum of the bounds, 4 x (1 + 8 + 10) = 76 s, instead of about 10 s.
    for (const Row& row : rows) {
        Args args = row.command;
        // Inserted right after the subcommand word, so the option is parsed as the subcommand's
        // own and stands before its positional arguments.
        if (!row.bound.empty()) args.insert(args.begin() + 1, {"--timeout", row.bound});
        running.push_back(ToolProcess::start(args, env()));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        // The slowest commands take 10 s by design and twelve run side by side, hence three times
        // the usual wait.
        const ToolResult result = running[i].finish(0, testing::kDefaultWait * 3);
        const std::string& name = rows[i].command[0];
        SCOPED_TRACE(name + " --timeout " + (rows[i].bound.empty() ? "(default)" : rows[i].bound));
        EXPECT_EQ(result.exitCode(), 4) << result.describe();
        EXPECT_NE(result.err.find("hwsched " + name + ": timed out after " + rows[i].said + " waiting for " +
                                  kDefaultInstance + " (pid " + std::to_string(server.pid()) + ") to answer"),
                  std::string::npos)
                << result.err;
    }
    ASSERT_TRUE(server.resume());
}

TEST_F(HwschedTool, WaitReturnsOnceTheInstanceAnswersAndTimesOutOtherwise) {
    // The command is started before the service, so it usually finds nothing registered at first
    // and has to notice the instance when it appears.
    ToolProcess waiting = ToolProcess::start({"wait", "default"}, env());
    ToolProcess server = serve();
    const ToolResult waited = waiting.finish();
    EXPECT_EQ(waited.exitCode(), 0) << waited.describe();
    EXPECT_EQ(waited.out, kDefaultInstance + " answers (pid " + std::to_string(server.pid()) + ")\n");

    // The message tells two waits apart. An instance that is not registered is waited for "to be
    // registered in" the directory; the stopped one below is registered, so its pid is known and
    // the wait is for it "to answer".
    const ToolResult absent = run({"wait", "--timeout", "300ms", "absent"});
    EXPECT_EQ(absent.exitCode(), 4) << absent.describe();
    EXPECT_NE(absent.err.find("timed out after 300 ms waiting for " + kDescriptor +
                              "/absent to be registered in " + registry_.path()),
              std::string::npos)
            << absent.err;

    ASSERT_TRUE(server.stop());
    const ToolResult stopped = run({"wait", "--timeout", "300ms", kDefaultInstance});
    EXPECT_EQ(stopped.exitCode(), 4) << stopped.describe();
    EXPECT_NE(stopped.err.find("(pid " + std::to_string(server.pid()) + ") to answer"),
              std::string::npos)
            << stopped.err;
    ASSERT_TRUE(server.resume());
}

TEST_F(HwschedTool, AToolOutOfDescriptorsSaysSoAndNeverThatTheServiceIsGone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors too (a pipe to probe
    // memory), and report an error of theirs when none is left.
    GTEST_SKIP() << "not under a sanitizer";
#endif
    // A user-mode emulator needs descriptors of its own to run the tool, and
    // fails in its own way when none is left.
    if (const char* emulated = std::getenv("HWSCHED_EMULATED"); emulated != nullptr && *emulated != '\0') {
        GTEST_SKIP() << "not under user-mode emulation";
    }
    ToolProcess server = serve();
    // Each limit runs out at another step: the registry, the event loop, the
    // call's own connection. Enough descriptors make the call succeed. The
    // steps shift with what the tool inherits, so the limits are a range.
    bool ran_out = false;
    // As a limit on open files, 4 leaves one descriptor besides the three standard streams. From
    // there the limit goes up by one at a time, so that the shortage meets the tool at a later
    // step each time, until 12.
    for (rlim_t limit = 4; limit <= 12; ++limit) {
        const ToolResult result =
                ToolProcess::start({"call", "version"}, env(), Output::kCaptured, limit).finish();
        // Too few for the loader: the tool never ran.
        if (result.exitCode() == 127) continue;
        // The tool had enough descriptors at this limit, so there is no error text to check.
        // Skipping it keeps the test independent of how many the tool needs.
        if (result.exitCode() == 0) continue;
        ran_out = true;
        EXPECT_EQ(result.exitCode(), 1) << limit << ": " << result.describe();
        EXPECT_TRUE(result.err.find("out of descriptors") != std::string::npos ||
                    result.err.find("EMFILE") != std::string::npos)
                << limit << ": " << result.err;
        // A shortage in the client must not be reported as a fault of the service. Both wrong
        // readings are ruled out: that its process died, and that it was not registered.
        EXPECT_EQ(result.err.find("DEAD_OBJECT"), std::string::npos) << limit << ": " << result.err;
        EXPECT_EQ(result.err.find("no service registered"), std::string::npos) << result.err;
    }
    // Without this the test could pass with nothing checked, since limits that end in 127 or 0 are
    // skipped.
    EXPECT_TRUE(ran_out);
    EXPECT_EQ(run({"call", "version"}).exitCode(), 0);
}

TEST_F(HwschedTool, EachCallReachesTheServiceAndShowsItsAnswer) {
    ToolProcess server = serve();

    // A negative number such as -5 is taken as an argument without further marking. Text that
    // begins with a dash is different and needs the -- used in the next call.
    ToolResult sent = run({"call", "cur_time", "-5", "wall clock", "3"});
    EXPECT_EQ(sent.exitCode(), 0) << sent.describe();
    EXPECT_EQ(sent.out, "sent (one-way)\n");
    // After --, a text that begins with '-' is an argument, not an option.
    sent = run({"call", "sched_msg", "--", "2", "-hello there", "-7"});
    EXPECT_EQ(sent.exitCode(), 0) << sent.describe();

    const ToolResult version = run({"call", "version"});
    EXPECT_EQ(version.exitCode(), 0) << version.describe();
    EXPECT_EQ(version.out, "1\n");
    const ToolResult hash = run({"call", "hash"});
    EXPECT_EQ(hash.exitCode(), 0) << hash.describe();
    EXPECT_EQ(hash.out, kHash + "\n");

    // Both one-way calls were only queued when the tool printed "sent", so the state is read once
    // the service has counted one of each. The queries below rely on that.
    const json summary = waitForSummary(
            [](const json& s) { return s["time_reports"] == 1 && s["messages"] == 1; });
    // Kinds are numbers in the interface, but keys of a JSON object are strings, hence "2" and not
    // 2.
    EXPECT_EQ(summary["messages_per_kind"], (json{{"2", 1}}));
    EXPECT_EQ(query("")["latest_message"], summary["latest_message"]);
    const json messages = query("messages")["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["kind"], 2);
    EXPECT_EQ(messages[0]["text"], "-hello there");
    EXPECT_EQ(messages[0]["value"], -7);
    const json sources = query("time")["sources"];
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["source"], 3);
    EXPECT_EQ(sources[0]["time"], -5);
    EXPECT_EQ(sources[0]["name"], "wall clock");
}

TEST_F(HwschedTool, JsonOutcomesParseBackForAnswersAndForRefusals) {
    ToolProcess server = serve();

    const ToolResult version = run({"call", "--json", "version"});
    ASSERT_EQ(version.exitCode(), 0) << version.describe();
    const json answered = json::parse(version.out);
    EXPECT_EQ(answered["ok"], true);
    EXPECT_EQ(answered["result"], 1);
    EXPECT_EQ(answered["operation"], "version");

    const ToolResult summary = run({"call", "get_sched_data", "summary", "--json"});
    ASSERT_EQ(summary.exitCode(), 0) << summary.describe();
    // Parsed twice: the outer document is the tool's outcome, and its "result" is a string that
    // holds the service's own JSON. The 0 shows that no message has been sent to this service.
    EXPECT_EQ(json::parse(json::parse(summary.out)["result"].get<std::string>())["messages"], 0);

    const ToolResult refused = run({"call", "--json", "get_sched_data", "everything"});
    EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
    const json failed = json::parse(refused.out);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["status"]["exception"], "EX_ILLEGAL_ARGUMENT");
    // The exception is given both by name and by number, and the service's own message stands
    // beside them. "result" is left out rather than null, so a reader can test for the key.
    EXPECT_EQ(failed["status"]["exception_code"], -3);
    EXPECT_NE(failed["status"]["message"].get<std::string>().find("known queries"),
              std::string::npos);
    EXPECT_FALSE(failed.contains("result"));

    // Without --json the same refusal is one line in words on stderr.
    const ToolResult words = run({"call", "get_sched_data", "everything"});
    EXPECT_EQ(words.exitCode(), 1) << words.describe();
    EXPECT_EQ(words.out, "");
    EXPECT_NE(words.err.find("EX_ILLEGAL_ARGUMENT (-3): unknown query \"everything\""),
              std::string::npos)
            << words.err;
}

TEST_F(HwschedTool, TransactionOfAnyInterfaceByCodeShowsTheReplyAsItsTypesSay) {
    ToolProcess server = serve();
    const Args generic = {"call", "--descriptor", kDescriptor, "--code"};
    // Appends the words of a case right after --code, so the first of them has to be the
    // transaction code.
    auto call = [&](const Args& rest) {
        Args args = generic;
        args.insert(args.end(), rest.begin(), rest.end());
        return run(args);
    };

    const ToolResult version = call({"16777215", "--reply", "int32"});
    ASSERT_EQ(version.exitCode(), 0) << version.describe();
    // In this form the reply's status header is shown as a line of its own, and each value carries
    // its type. The named form of the same call prints just 1.
    EXPECT_EQ(version.out, "status OK\nint32 1\n");

    // One-way with typed arguments: sched_msg(kind, text, value).
    const ToolResult sent = call({"3", "--oneway", "int32:6", "string:by code", "int32:-9"});
    // The words are typed by hand here: int32, string, int32 is the order of sched_msg's
    // parameters, and they are written to the parcel in that order.
    ASSERT_EQ(sent.exitCode(), 0) << sent.describe();
    EXPECT_EQ(sent.out, "sent (one-way)\n");
    const json summary = waitForSummary([](const json& s) { return s["messages"] == 1; });
    EXPECT_EQ(summary["latest_message"]["text"], "by code");
    EXPECT_EQ(summary["latest_message"]["value"], -9);

    // A one-way code sent as a two-way call would run and read as a failed
    // reply: the instance's description refuses it before anything is sent.
    const ToolResult two_way = call({"3", "int32:6", "string:not sent", "int32:1"});
    // The exit code is 2 although a service runs, because the check is made against the
    // description before the transaction. The unchanged count of 1 below confirms that this
    // message did not arrive.
    EXPECT_EQ(two_way.exitCode(), 2) << two_way.describe();
    EXPECT_NE(two_way.err.find("code 3 of " + kDescriptor +
                               " is the one-way method sched_msg, which sends no reply: call it "
                               "with --oneway (nothing was sent)"),
              std::string::npos)
            << two_way.err;
    EXPECT_EQ(query("summary")["messages"], 1);

    // Without reply types only the header is read; what follows is counted.
    const ToolResult counted = call({"16777215"});
    // The four bytes left over are the int32 version number. No type was given for it, so the tool
    // counts it and the call succeeds.
    EXPECT_EQ(counted.out, "status OK\n(4 more bytes in the reply)\n") << counted.describe();

    const ToolResult listed = call({"2", "--reply", "string", "--json", "string:messages"});
    ASSERT_EQ(listed.exitCode(), 0) << listed.describe();
    const json outcome = json::parse(listed.out);
    EXPECT_EQ(outcome["ok"], true);
    EXPECT_EQ(outcome["status"]["exception"], "EX_NONE");
    ASSERT_EQ(outcome["values"].size(), 1u);
    EXPECT_EQ(outcome["values"][0]["type"], "string");
    // The reply value is a string that itself holds JSON, so it is parsed a second time to reach
    // the message sent by code above.
    EXPECT_EQ(json::parse(outcome["values"][0]["value"].get<std::string>())["messages"][0]["text"],
              "by code");
    EXPECT_EQ(outcome["unread_bytes"], 0);

    struct Failing {
        Args rest;
        std::string out;    // stdout: what was read before the failure
        std::string error;  // what stderr says
    };
    // In the second row the reply holds just the int32 after its header. The first value is
    // therefore read and printed, the second runs out of data, and the command fails with the good
    // part already on standard output. In the third row no method has code 4242, so the
    // transaction itself fails and there is no status line to print.
    const Failing failing[] = {
            // The service's refusal is the reply's status header.
            {{"2", "--reply", "string", "string:bogus"},
             "status EX_ILLEGAL_ARGUMENT (-3): unknown query \"bogus\"",
             "failed: EX_ILLEGAL_ARGUMENT (-3)"},
            {{"16777215", "--reply", "int32,int64"}, "status OK\nint32 1\n",
             "cannot read reply value 2 (int64): STATUS_NOT_ENOUGH_DATA"},
            {{"4242"}, "", "the transaction failed: STATUS_UNKNOWN_TRANSACTION"},
    };
    for (const Failing& f : failing) {
        const ToolResult result = call(f.rest);
        EXPECT_EQ(result.exitCode(), 1) << result.describe();
        // Compares the beginning only, since the service's refusal goes on after the quoted query.
        // For the row with an empty expected text this check passes on whatever was printed, and
        // the exit code and error text decide.
        EXPECT_EQ(result.out.rfind(f.out, 0), 0u) << f.out << " in " << result.out;
        EXPECT_NE(result.err.find(f.error), std::string::npos) << f.error << " in " << result.err;
    }

    // A short instance name stands for the descriptor's instance; one that
    // serves another interface is refused before any transaction.
    const ToolResult other = run({"call", "--descriptor", "other.IFoo", "--instance",
                                  kDefaultInstance, "--code", "1"});
    EXPECT_EQ(other.exitCode(), 1) << other.describe();
    EXPECT_NE(other.err.find("serves " + kDescriptor + ", not other.IFoo"), std::string::npos)
            << other.err;
    const ToolResult absent = run({"call", "--descriptor", "other.IFoo", "--code", "1"});
    EXPECT_NE(absent.err.find("no service registered as other.IFoo/default"), std::string::npos)
            << absent.err;
}

// A reply that does not start with a status header names the flag that
// reads it: IValues.sum answers an int64 alone.
TEST_F(HwschedTool, AReplyWithoutAStatusHeaderNamesTheFlagThatReadsIt) {
    ToolProcess service = ToolProcess::startProgram({HWSCHED_TWO_INTERFACES_SERVICE_PATH}, env());
    ASSERT_EQ(service.readLine().value_or("(no line)"), "serving") << service.finish(SIGKILL).describe();
    // Code 3 is sum, which takes one int32[] and returns the total as an int64. With [7] the total
    // is 7.
    const Args sum = {"call", "--descriptor", "hwsched.example.IValues", "--instance",
                      "hwsched.example.IValues/default", "--code", "3", "int32[]:[7]"};
    const ToolResult headless = run(sum);
    EXPECT_EQ(headless.exitCode(), 1) << headless.describe();
    // The whole reply is one int64, so reading it as a status header runs out of data with -61.
    // The hint matters because that status alone would look like a broken service.
    EXPECT_NE(headless.err.find("the reply does not start with a status header (STATUS_NOT_ENOUGH_DATA (-61)); a "
                                "reply that has none is read with --no-status-header"),
              std::string::npos)
            << headless.err;
    Args read = sum;
    read.insert(read.end(), {"--no-status-header", "--reply", "int64"});
    const ToolResult total = run(read);
    EXPECT_EQ(total.exitCode(), 0) << total.describe();
    EXPECT_EQ(total.out, "int64 7\n");
    service.finish(SIGKILL);
}

// Shared with the help test at the end, where the text is looked for on standard output instead of
// in the error message.
struct UsageCase {
    Args args;
    std::string names;  // what the usage message must mention
};

TEST_F(HwschedTool, BadCommandLinesAreUsageErrorsThatMakeNoCall) {
    ToolProcess server = serve();
    // The rows cover counts (a missing or an extra argument), ranges (2147483648 is one above the
    // int32 maximum), unknown words, and options that need or exclude one another. Rows with
    // a.IFoo name an interface that nothing serves here: a lookup would end in exit code 1, so the
    // expected 2 shows that the words were checked before it.
    const UsageCase cases[] = {
            {{"call", "sched_msg", "1", "text"}, "argument 3 VALUE is missing"},
            {{"call", "sched_msg", "2147483648", "text", "1"}, "argument 1 KIND is out of range"},
            {{"call", "sched_msg", "1", "text", "-2147483649"}, "argument 3 VALUE is out of range"},
            {{"call", "sched_msg", "one", "text", "1"}, "argument 1 KIND must be a decimal INT32"},
            {{"call", "cur_time", "9223372036854775808", "n", "1"},
             "argument 1 TIME is out of range"},
            {{"call", "cur_time", "1", "n", "2", "3"}, "unexpected argument 4 '3'"},
            {{"call", "version", "now"}, "unexpected argument 1 'now'"},
            {{"call", "sched"}, "unknown operation 'sched'"},
            {{"call"}, "operation"},
            {{"call", "--instance"}, "--instance"},
            {{"call", "--bogus", "version"}, "--bogus"},
            {{"list", "extra"}, "extra"},
            {{"serve", "--threads", "0"}, "--threads"},
            {{"serve", "--threads", "many"}, "--threads"},
            {{"call", "--timeout", "0", "version"}, "--timeout"},
            {{"call", "--timeout", "soon", "version"}, "is not a duration"},
            {{"dump", "--timeout", "25h"}, "--timeout"},
            {{"wait"}, "instance"},
            {{"call", "--descriptor", "a.IFoo", "--code", "1", "int32"}, "is not TYPE:VALUE"},
            {{"call", "--descriptor", "a.IFoo", "--code", "1", "--reply", "text"}, "unknown type"},
            {{"call", "--descriptor", "a.IFoo", "--code", "-1"}, "--code"},
            {{"call", "--descriptor", "a.IFoo", "version"}, "go together"},
            {{"call", "--oneway", "version"}, "need --descriptor"},
            {{"call", "--descriptor", "a.IFoo", "--code", "1", "--oneway", "--reply", "int32"},
             "exclude each other"},
            {{"wait", "a", "b"}, "b"},
            {{"monitor", "--slower-than", "soon"}, "is no duration"},
            {{"monitor", "--slower-than", "5"}, "is no duration"},
            {{"monitor", "--peer-pid", "99999999999"}, "--peer-pid"},
            {{"monitor", "--peer-uid", "-1"}, "--peer-uid"},
            {{"monitor", "--direction", "sideways"}, "--direction"},
            {{"monitor", "--format", "xml"}, "--format"},
            {{"monitor", "--json", "--format", "text"}, "excludes"},
            {{"stats", "--json", "--openmetrics"}, "excludes"},
            {{"launch"}, "unknown command 'launch'"},
            {{"--bogus", "list"}, "--bogus"},
            {{"--bogus"}, "unknown option '--bogus'"},
            {{}, "subcommand"},
    };
    for (const UsageCase& usage : cases) {
        const ToolResult result = run(usage.args);
        std::string line;
        for (const std::string& arg : usage.args) line += " " + arg;
        EXPECT_EQ(result.exitCode(), 2) << "hwsched" << line << ": " << result.describe();
        EXPECT_NE(result.err.find(usage.names), std::string::npos)
                << "hwsched" << line << ": " << result.err;
    }

    // One-way calls keep their order per object: had any case above sent a
    // call, it would arrive before this one.
    ASSERT_EQ(run({"call", "sched_msg", "9", "marker", "0"}).exitCode(), 0);
    // Waits for at least one message, not for exactly one. If a case above had sent something, the
    // wait would still end and the comparison below would show the wrong count, instead of a
    // timeout.
    const json summary = waitForSummary([](const json& s) { return s["messages"] >= 1; });
    EXPECT_EQ(summary["messages"], 1);
    EXPECT_EQ(summary["time_reports"], 0);
    EXPECT_EQ(summary["latest_message"]["text"], "marker");
}

TEST_F(HwschedTool, CommandsOnAnAbsentInstanceFailWithOneClearLine) {
    // Another instance of the same interface is registered, so the registry is not empty and the
    // message has something to list.
    ToolProcess server = serve({"--instance", "elsewhere"});
    const Args commands[] = {{"call", "version"},
                             {"call", "--instance", "absent", "sched_msg", "1", "t", "1"},
                             {"dump"}};
    for (const Args& args : commands) {
        const ToolResult result = run(args);
        EXPECT_EQ(result.exitCode(), 1) << args[0] << ": " << result.describe();
        EXPECT_NE(result.err.find("no service registered as " + kDescriptor + "/"),
                  std::string::npos)
                << result.err;
        // Where it looked, and what it found there instead.
        EXPECT_NE(result.err.find(" in " + registry_.path() + " (registered there: " +
                                  kDescriptor + "/elsewhere)"),
                  std::string::npos)
                << result.err;
        // One newline in all of the error text: the reason, the directory and the instances found
        // there have to stay on a single line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    const ToolResult json_absent = run({"call", "--json", "version"});
    EXPECT_EQ(json_absent.exitCode(), 1) << json_absent.describe();
    // With --json a failure before the transaction is reported as JSON on standard output too,
    // with the reason under "error". A refusal by the service has "status" instead.
    const json failed = json::parse(json_absent.out, nullptr, false);
    EXPECT_EQ(failed["ok"], false) << json_absent.out;
    EXPECT_NE(failed["error"].get<std::string>().find("no service registered"), std::string::npos);

    const ToolResult there = run({"call", "--instance", "elsewhere", "version"});
    EXPECT_EQ(there.exitCode(), 0) << there.describe();
}

TEST_F(HwschedTool, DumpWritesTheServiceStateToStandardOutput) {
    ToolProcess server = serve();
    ASSERT_EQ(run({"call", "sched_msg", "4", "dumped text", "11"}).exitCode(), 0);
    ASSERT_EQ(run({"call", "cur_time", "77", "dump clock", "5"}).exitCode(), 0);
    // Both calls are one-way, so the dump waits until they are counted; otherwise it could be
    // taken before the message or the time report arrives.
    waitForSummary([](const json& s) { return s["messages"] == 1 && s["time_reports"] == 1; });

    // The word "verbose" is no option of the tool but an argument for the service's dump.
    const ToolResult dump = run({"dump", "--instance", "default", "verbose"});
    ASSERT_EQ(dump.exitCode(), 0) << dump.describe();
    for (const char* part : {"hwsched reference service", "source 5: time 77, name \"dump clock\"",
                             "messages: 1 received, 1 kept", "kind 4 value 11 \"dumped text\""}) {
        EXPECT_NE(dump.out.find(part), std::string::npos) << part << " in:\n" << dump.out;
    }
}

// A command, the state of the standard output it is started with, and the error text expected from
// it.
struct WriteCase {
    Args args;
    Output output;
    std::string error;  // what stderr must say
};

TEST_F(HwschedTool, AnAnswerThatCannotBeWrittenFailsWithItsErrno) {
    ToolProcess server = serve();
    const std::string cannot = "cannot write to standard output: ";
    // The three broken outputs map to three error numbers: a full device gives ENOSPC, a closed
    // descriptor EBADF, and a pipe without a reader EPIPE. The sched_msg row shows that a lost
    // "sent" line counts as a failure too, although the message itself may have been delivered.
    const WriteCase cases[] = {
            {{"call", "version"}, Output::kFull, cannot + "ENOSPC"},
            {{"call", "version"}, Output::kClosed, cannot + "EBADF"},
            {{"call", "version"}, Output::kReaderGone, cannot + "EPIPE"},
            {{"call", "sched_msg", "1", "written nowhere", "1"}, Output::kFull, cannot + "ENOSPC"},
            {{"call", "--json", "get_sched_data", "summary"}, Output::kReaderGone,
             cannot + "EPIPE"},
            {{"list"}, Output::kFull, cannot + "ENOSPC"},
            {{"list", "--json"}, Output::kClosed, cannot + "EBADF"},
            {{"--version"}, Output::kFull, cannot + "ENOSPC"},
            // The service writes a dump itself; its failed write is its status.
            {{"dump"}, Output::kReaderGone,
             "cannot write the dump of " + kDefaultInstance + " to standard output: EPIPE"},
            {{"dump"}, Output::kFull, "failed to dump: ENOSPC"},
            {{"dump"}, Output::kClosed,
             "cannot write the dump of " + kDefaultInstance + " to standard output: EBADF"},
    };
    for (const WriteCase& c : cases) {
        const ToolResult result = runTool(c.args, env(), testing::kDefaultWait, c.output);
        EXPECT_EQ(result.exitCode(), 1) << c.args[0] << ": " << result.describe();
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.error << " in " << result.err;
        // A write that fails on the service's side during a dump must come back as a status.
        // DEAD_OBJECT would mean that the service died of it, for example of SIGPIPE on the pipe
        // without a reader.
        EXPECT_EQ(result.err.find("DEAD_OBJECT"), std::string::npos) << result.err;
    }
    // After the dumps that failed, the same service still answers and still stops with exit status
    // 0.
    const ToolResult version = run({"call", "version"});
    EXPECT_EQ(version.exitCode(), 0) << version.describe();
    EXPECT_EQ(server.finish(SIGTERM).exitCode(), 0);
}

TEST_F(HwschedTool, TimeoutBoundsEachCallingCommandOnAStoppedService) {
    ToolProcess server = serve();
    ASSERT_TRUE(server.stop());
    // A --timeout without a unit is in seconds, so 0.3 is the same bound as 300ms and is named as
    // 300 ms in the message. The second row also gives the option after the arguments, where it
    // has to work as well.
    const Args commands[] = {{"call", "--timeout", "300ms", "version"},
                             {"call", "get_sched_data", "summary", "--timeout", "0.3"},
                             {"dump", "--timeout", "300ms"}};
    for (const Args& args : commands) {
        const ToolResult result = run(args);
        EXPECT_EQ(result.exitCode(), 4) << args[0] << ": " << result.describe();
        EXPECT_NE(result.err.find("hwsched " + args[0] + ": timed out after 300 ms"),
                  std::string::npos)
                << result.err;
        EXPECT_NE(result.err.find(kDefaultInstance), std::string::npos) << result.err;
    }
    ASSERT_TRUE(server.resume());
    // Once resumed, the service answers again: the calls that were given up on have not harmed it.
    const ToolResult version = run({"call", "version"});
    EXPECT_EQ(version.exitCode(), 0) << version.describe();
}

TEST_F(HwschedTool, ServeStopsCleanlyOnEachStopSignalAndLeavesNoRegistration) {
    // SIGTERM and SIGINT are the two stop signals, from a service manager or kill and from Ctrl-C
    // in a terminal. Each turn serves the same instance anew in the same directory, so the second
    // start also depends on the first having cleaned up.
    for (const int signal : {SIGTERM, SIGINT}) {
        ToolProcess server = serve();
        const ToolResult stopped = server.finish(signal);
        EXPECT_EQ(stopped.exitCode(), 0) << stopped.describe();
        EXPECT_NE(stopped.out.find(signal == SIGTERM ? "stopped on SIGTERM" : "stopped on SIGINT"),
                  std::string::npos)
                << stopped.out;

        EXPECT_TRUE(std::filesystem::is_empty(registry_.path()))
                << "serve left files in the registry directory";

        const ToolResult listed = run({"list", "--json"});
        EXPECT_EQ(listed.exitCode(), 0) << listed.describe();
        // An empty registry is a valid answer for list, which exits with 0. A call has nothing to
        // reach and exits with 1.
        EXPECT_EQ(json::parse(listed.out)["services"], json::array());
        EXPECT_EQ(run({"call", "version"}).exitCode(), 1);
    }
}

TEST_F(HwschedTool, SecondServeOfTheSameInstanceIsRefusedWhileTheFirstLives) {
    ToolProcess server = serve();
    const ToolResult second = run({"serve"});
    EXPECT_EQ(second.exitCode(), 1) << second.describe();
    // The second process gives up with a reason and leaves the registration as it is, so the call
    // that follows is still answered.
    EXPECT_NE(second.err.find("already serves it"), std::string::npos) << second.err;
    EXPECT_EQ(run({"call", "version"}).exitCode(), 0);
}

TEST_F(HwschedTool, ServeAndDemoOnARegistryThatOthersMayWriteFailWithAClearReason) {
    const std::string open_dir = registry_.path() + "/open";
    std::filesystem::create_directory(open_dir);
    // The permissions are set separately because create_directory() is subject to the umask, which
    // usually takes the write bit away from others.
    std::filesystem::permissions(open_dir, std::filesystem::perms::all);
    const EnvChanges open_env = {{"HWSCHED_REGISTRY_DIR", open_dir}};

    const ToolResult serve = runTool({"serve"}, open_env);
    EXPECT_EQ(serve.exitCode(), 1) << serve.describe();
    EXPECT_NE(serve.err.find("hwsched serve: cannot register"), std::string::npos) << serve.err;
    // The refusal is about the directory's permissions. Naming another server as the cause would
    // send the user looking for a process that does not exist.
    EXPECT_EQ(serve.err.find("already serves"), std::string::npos) << serve.err;

    const ToolResult demo = runTool({"demo"}, open_env);
    EXPECT_EQ(demo.exitCode(), 1) << demo.describe();
    // The demo runs the service as a process of its own, which fails to register for the same
    // reason. The demo has to notice that exit and report it instead of waiting until its timeout.
    EXPECT_NE(demo.err.find(
                      "hwsched demo: the service exited before it registered (exit status 1)\n"),
              std::string::npos)
            << demo.err;
}

TEST_F(HwschedTool, ConcurrentClientsLoseNoOneWayCall) {
    ToolProcess server = serve({"--threads", "4"});
    constexpr int kClients = 8;
    std::vector<ToolProcess> clients;
    for (int i = 0; i < kClients; ++i) {
        // Each client is a process of its own and sends its index as the kind, 0 to 7. They are
        // all started before the first is waited for, so that the calls overlap.
        clients.push_back(
                ToolProcess::start({"call", "sched_msg", std::to_string(i), "c", "0"}, env()));
    }
    for (ToolProcess& client : clients) {
        const ToolResult result = client.finish();
        EXPECT_EQ(result.exitCode(), 0) << result.describe();
    }
    const json summary = waitForSummary([](const json& s) { return s["messages"] >= kClients; });
    EXPECT_EQ(summary["messages"], kClients);
    // Eight messages under eight different kinds: together with the total this rules out that one
    // call was counted twice while another was lost.
    EXPECT_EQ(summary["messages_per_kind"].size(), static_cast<size_t>(kClients));
}

TEST_F(HwschedTool, DemoShowsEveryCallAndRemovesItsTemporaryRegistry) {
    // No registry configured: the demo makes its own under TMPDIR.
    const std::string tmp = registry_.path() + "/tmp";
    std::filesystem::create_directory(tmp);
    // The nullopt takes the registry variable out of the tool's environment. TMPDIR points into
    // the test's own directory, so that anything the demo leaves behind can be seen there.
    const ToolResult demo =
            runTool({"demo"}, {{"HWSCHED_REGISTRY_DIR", std::nullopt}, {"TMPDIR", tmp}},
                    2 * testing::kDefaultWait);
    ASSERT_EQ(demo.exitCode(), 0) << demo.describe();
    for (const char* part :
         {"cur_time(", "sched_msg(", "get_sched_data(\"summary\")", "getInterfaceVersion()",
          "-> OK 1", "getInterfaceHash()", "one-way calls arrived",
          "service stopped on SIGTERM (exit status 0)"}) {
        EXPECT_NE(demo.out.find(part), std::string::npos) << part << " in:\n" << demo.out;
    }
    EXPECT_NE(demo.out.find(kHash), std::string::npos) << demo.out;
    // A successful demo writes nothing to standard error, so a warning from the tool or from the
    // service it starts fails the test.
    EXPECT_EQ(demo.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the demo left its registry behind";
}

// The processes of this user whose environment holds `entry`.
std::vector<std::string> processesWithEnvironment(const std::string& entry) {
    std::vector<std::string> found;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string name = process.path().filename();
        // In /proc the directories of processes are named by their pid, so a name with another
        // character in it is something else.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        std::string variable;
        // The entries of environ are separated by NUL bytes and not by newlines. The file of
        // another user's process normally cannot be opened; the stream then fails at once and the
        // loop ends without a match. A process that exits during the scan is passed over in the
        // same way.
        while (std::getline(environ, variable, '\0')) {
            if (variable == entry) found.push_back(name);
        }
    }
    return found;
}

TEST_F(HwschedTool, DemoPastItsTimeoutLeavesNeitherItsServiceNorItsRegistry) {
    // Far below what starting a process and registering it takes, so the
    // bound passes while the demo is under way, wherever it is then.
    const std::string tmp = registry_.path() + "/tmp";
    std::filesystem::create_directory(tmp);
    const ToolResult demo =
            runTool({"demo", "--timeout", "1ms"},
                    {{"HWSCHED_REGISTRY_DIR", std::nullopt}, {"TMPDIR", tmp}});
    EXPECT_EQ(demo.exitCode(), 4) << demo.describe();
    EXPECT_NE(demo.err.find("hwsched demo: timed out after 1 ms"), std::string::npos) << demo.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the demo left its registry behind";
    // The TMPDIR value lies inside this test's own registry directory, so other tests do not have
    // it. A service started by the demo inherits the variable and can be found by it without
    // knowing its pid.
    EXPECT_EQ(processesWithEnvironment("TMPDIR=" + tmp), std::vector<std::string>())
            << "the demo's service outlived it";
}

TEST_F(HwschedTool, DemoOnAConfiguredRegistryLeavesItsServicesAlone) {
    ToolProcess server = serve();
    const ToolResult demo = runTool({"demo"}, env(), 2 * testing::kDefaultWait);
    ASSERT_EQ(demo.exitCode(), 0) << demo.describe();
    // On a configured registry the demo serves under an instance name that begins with demo-, so
    // it does not collide with the default instance that is already there.
    EXPECT_NE(demo.out.find("/demo-"), std::string::npos) << demo.out;

    const ToolResult listed = run({"list", "--json"});
    ASSERT_EQ(listed.exitCode(), 0) << listed.describe();
    const json instances = json::parse(listed.out)["services"];
    ASSERT_EQ(instances.size(), 1u) << instances.dump();
    EXPECT_EQ(instances[0]["instance"], kDefaultInstance);
    // The demo sends messages as well. A count of 0 here shows that they went to its own instance
    // and not to the user's service.
    EXPECT_EQ(query("summary")["messages"], 0);
}

TEST_F(HwschedTool, StatsAndMonitorShowWhatTheServiceRan) {
    // Started with no word about the monitor: it is on.
    ToolProcess server = serve();

    // Without a named instance the default one is watched. The monitor ends by itself after two
    // events, the two calls below.
    ToolProcess monitor = ToolProcess::start({"monitor", "--json", "--count", "2"}, env());
    ASSERT_NO_FATAL_FAILURE(awaitWatchers(1));

    ASSERT_EQ(run({"call", "version"}).exitCode(), 0);
    ASSERT_EQ(run({"call", "sched_msg", "2", "hi", "7"}).exitCode(), 0);
    const ToolResult watched = monitor.finish();
    ASSERT_EQ(watched.exitCode(), 0) << watched.describe();
    std::vector<json> events;
    std::istringstream lines(watched.out);
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    ASSERT_EQ(events.size(), 2u) << watched.out;
    bool oneway_seen = false;
    for (const json& event : events) {
        EXPECT_EQ(event["direction"], "in") << event;
        EXPECT_EQ(event["descriptor"], "vendor.zelto.hardware.hwsched.ISchedAidlInterface");
        EXPECT_EQ(event["status"], 0) << event;
        EXPECT_EQ(event["caller_uid"], ::geteuid());
        // Bit 0 of a binder transaction's flags marks a one-way call. Only one of the two events
        // has to have it, so the result is gathered over the loop.
        oneway_seen = oneway_seen || (event["flags"].get<uint32_t>() & 1) != 0;
    }
    EXPECT_TRUE(oneway_seen) << "sched_msg is one-way";

    // The report counts both calls under the codes the monitor showed.
    const ToolResult stats = run({"stats", "--pid", std::to_string(server.pid()), "--json"});
    ASSERT_EQ(stats.exitCode(), 0) << stats.describe();
    const json report = json::parse(stats.out);
    EXPECT_EQ(report["pid"], server.pid());
    for (const json& event : events) {
        // The codes are object keys here and therefore strings. Each method was called once, so
        // each count is 1.
        EXPECT_EQ(report["transactions"]["in"]["by_code"]
                        [std::to_string(event["code"].get<uint32_t>())],
                  1)
                << report["transactions"].dump();
    }
    const ToolResult text = run({"stats"});
    ASSERT_EQ(text.exitCode(), 0) << text.describe();
    EXPECT_NE(text.out.find("process " + std::to_string(server.pid())), std::string::npos)
            << text.out;
    EXPECT_NE(text.out.find("transactions served: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("monitor: on"), std::string::npos) << text.out;
}

std::string fileText(const std::string& path) {
    // A file that cannot be opened gives an empty string and no error, so a caller that depends on
    // the content has to check for that.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    // A line that is no valid JSON becomes a discarded value and keeps its place, so the number of
    // lines still counts it.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

TEST_F(HwschedTool, MonitorOfAServiceThatNeverOptedInNamesMethodsShowsExceptionsAndValues) {
    ToolProcess server = serve();
    const std::string capture = registry_.path() + "/capture.jsonl";
    // --count applies to the events that pass the filters, so this monitor ends with the first
    // refused get_sched_data. The second monitor has no filter and takes the four calls into a
    // file.
    ToolProcess failures = ToolProcess::start(
            {"monitor", "--failures", "--method", "get_sched_data", "--args", "--count", "1"}, env());
    ToolProcess captured = ToolProcess::start({"monitor", "--output", capture, "--count", "4"}, env());
    // Two, because both monitors have to be attached before the first call. That call is the very
    // one the failures monitor waits for.
    ASSERT_NO_FATAL_FAILURE(awaitWatchers(2));

    // A query past what an event keeps of the request: the service refuses
    // it with an exception, and its value is shown cut.
    const std::string long_query(400, 'q');
    // The order of these four calls is the order of the events in the capture, on which the
    // indices, the expected table and the filter results below depend.
    EXPECT_EQ(run({"call", "get_sched_data", long_query}).exitCode(), 1);
    ASSERT_EQ(run({"call", "sched_msg", "2", "hi", "7"}).exitCode(), 0);
    ASSERT_EQ(run({"call", "version"}).exitCode(), 0);
    ASSERT_EQ(run({"call", "get_sched_data", "summary"}).exitCode(), 0);

    const ToolResult failed = failures.finish();
    ASSERT_EQ(failed.exitCode(), 0) << failed.describe();
    EXPECT_NE(failed.out.find(" get_sched_data (code 2) "), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find(" EX_ILLEGAL_ARGUMENT\n"), std::string::npos) << failed.out;
    EXPECT_EQ(failed.out.find("STATUS_OK"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("get_sched_data(\"qqqq"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("q\"...(cut)) -> EX_ILLEGAL_ARGUMENT: \"unknown query"),
              std::string::npos)
            << failed.out;

    ASSERT_EQ(captured.finish().exitCode(), 0);
    const std::vector<json> lines = jsonLines(fileText(capture));
    // One header line and four events, so event i stands at index i + 1. The header describes the
    // process and its interfaces, which lets the capture be read later without the service.
    ASSERT_EQ(lines.size(), 5u) << fileText(capture);
    EXPECT_EQ(lines[0]["capture"], "hwsched monitor capture") << lines[0];
    EXPECT_EQ(lines[0]["process"]["pid"], server.pid()) << lines[0];
    EXPECT_EQ(lines[0]["process"]["uid"], ::geteuid()) << lines[0];
    ASSERT_EQ(lines[0]["interfaces"].size(), 1u) << lines[0];
    EXPECT_EQ(lines[0]["interfaces"][0]["descriptor"], kDescriptor);
    EXPECT_EQ(lines[0]["interfaces"][0]["methods"][1],
              json::parse(R"({"name": "get_sched_data", "code": 2, "oneway": false,
                              "status_header": true, "arguments": [{"type": "string", "name": "query"}],
                              "results": [{"type": "string"}]})"))
            << lines[0];
    // A null in arguments means that they are not compared: those of the first call were cut. The
    // one-way sched_msg has no reply that could carry an exception, so its 0 is not compared
    // either.
    const struct {
        std::string method;
        int32_t exception;
        json arguments;
    } expected[] = {
            {"get_sched_data", -3, nullptr},
            {"sched_msg", 0, json::array({2, "hi", 7})},
            {"getInterfaceVersion", 0, json::array()},
            {"get_sched_data", 0, json::array({"summary"})},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const json& event = lines[i + 1];
        EXPECT_EQ(event["method"], expected[i].method) << event;
        // The status is that of the transaction, which succeeds even when the service refuses the
        // call. The refusal shows in "exception" alone, and so --failures has to look at both.
        EXPECT_EQ(event["status"], 0) << event;
        if (expected[i].method != "sched_msg") {
            EXPECT_EQ(event["exception"], expected[i].exception) << event;
        }
        if (!expected[i].arguments.is_null()) {
            EXPECT_EQ(event["arguments"], expected[i].arguments) << event;
        }
    }
    EXPECT_EQ(lines[1]["arguments_end"], "cut") << lines[1];
    EXPECT_EQ(lines[3]["results"], json::array({1})) << lines[3];

    // The capture read back through each filter.
    const std::string caller = std::to_string(lines[2]["peer_pid"].get<int64_t>());
    const struct {
        Args filter;
        std::vector<std::string> methods;
    } filters[] = {
            {{}, {"get_sched_data", "sched_msg", "getInterfaceVersion", "get_sched_data"}},
            {{"--method", "get_sched_data"}, {"get_sched_data", "get_sched_data"}},
            {{"--method", "16777215", "--method", "sched_msg"}, {"sched_msg", "getInterfaceVersion"}},
            {{"--peer-pid", caller}, {"sched_msg"}},
            {{"--peer-uid", std::to_string(::geteuid())},
             {"get_sched_data", "sched_msg", "getInterfaceVersion", "get_sched_data"}},
            {{"--peer-uid", "54321"}, {}},
            {{"--direction", "out"}, {}},
            {{"--failures"}, {"get_sched_data"}},
            {{"--slower-than", "10s"}, {}},
            {{"--slower-than", "0ns"},
             {"get_sched_data", "sched_msg", "getInterfaceVersion", "get_sched_data"}},
    };
    for (const auto& f : filters) {
        Args args = {"monitor", "--input", capture, "--json"};
        args.insert(args.end(), f.filter.begin(), f.filter.end());
        const ToolResult read = run(args);
        ASSERT_EQ(read.exitCode(), 0) << read.describe();
        std::vector<std::string> methods;
        for (const json& event : jsonLines(read.out)) methods.push_back(event.value("method", ""));
        EXPECT_EQ(methods, f.methods) << ::testing::PrintToString(f.filter);
    }

    // The same events as a timeline: a slice per two-way call on its
    // thread's track, an instant for the one-way one.
    const ToolResult traced = run({"monitor", "--input", capture, "--format", "trace-event"});
    ASSERT_EQ(traced.exitCode(), 0) << traced.describe();
    const json trace = json::parse(traced.out, nullptr, false);
    ASSERT_TRUE(trace.is_object() && trace["traceEvents"].is_array()) << traced.out;
    std::vector<std::string> phases;
    for (const json& event : trace["traceEvents"]) {
        // In the trace-event format "M" is metadata, such as the names of tracks, and stands for
        // no call. "X" is a complete slice with a duration and "i" an instant.
        if (event["ph"] == "M") continue;
        phases.push_back(event["ph"]);
        EXPECT_TRUE(event["name"].is_string() && event["ts"].is_number_integer()) << event;
        EXPECT_EQ(event["pid"], server.pid()) << event;
        EXPECT_GT(event["tid"].get<int64_t>(), 0) << event;
        if (event["ph"] == "X") {
            EXPECT_TRUE(event["dur"].is_number_integer()) << event;
        }
    }
    // The second event is the one-way sched_msg, which has no reply to end a slice and so becomes
    // an instant. The other three were answered, the refused one included.
    EXPECT_EQ(phases, (std::vector<std::string>{"X", "i", "X", "X"}));

    // A file that is no capture is refused.
    const ToolResult wrong = run({"monitor", "--input", registry_.path() + "/nothing"});
    EXPECT_EQ(wrong.exitCode(), 1) << wrong.describe();
    EXPECT_NE(wrong.err.find("cannot read"), std::string::npos) << wrong.describe();
}

TEST_F(HwschedTool, StatsCountEachMethodInCodeOrderAndReadAsOpenMetrics) {
    ToolProcess server = serve();
    // A refused call is served and therefore counted: with two version calls and one sched_msg the
    // total is 4.
    EXPECT_EQ(run({"call", "get_sched_data", "nosuch"}).exitCode(), 1);
    ASSERT_EQ(run({"call", "version"}).exitCode(), 0);
    ASSERT_EQ(run({"call", "version"}).exitCode(), 0);
    ASSERT_EQ(run({"call", "sched_msg", "2", "hi", "7"}).exitCode(), 0);
    // The one-way call may be counted an instant after the tool has exited.
    const json report =
            statsWhen([](const json& r) { return r["transactions"]["in"]["total"] == 4; });
    const json& interfaces = report["transactions"]["in"]["by_interface"];
    ASSERT_EQ(interfaces.size(), 1u) << report.dump();
    EXPECT_EQ(interfaces[0]["descriptor"], kDescriptor);
    // Numeric order: as text, 16777215 would come first.
    EXPECT_EQ(interfaces[0]["methods"],
              json::parse(R"([{"code": 2, "method": "get_sched_data", "count": 1},
                              {"code": 3, "method": "sched_msg", "count": 1},
                              {"code": 16777215, "method": "getInterfaceVersion", "count": 2}])"));
    EXPECT_EQ(report["interfaces"][0]["descriptor"], kDescriptor);
    // The description lists all five methods of the interface, while the counts above hold the
    // three that were called.
    EXPECT_EQ(report["interfaces"][0]["methods"].size(), 5u) << report["interfaces"];

    const ToolResult text = run({"stats"});
    EXPECT_NE(text.out.find("  " + kDescriptor +
                            ": get_sched_data (2)=1 sched_msg (3)=1 getInterfaceVersion "
                            "(16777215)=2\n"),
              std::string::npos)
            << text.out;

    const ToolResult exposed = run({"stats", "--openmetrics"});
    ASSERT_EQ(exposed.exitCode(), 0) << exposed.describe();
    const std::string path = registry_.path() + "/metrics.txt";
    // The temporary stream is closed at the end of this statement, so the text is completely in
    // the file before the parser opens it.
    std::ofstream(path) << exposed.out;
    // An independent reader in Python parses the exposition, so the format is tested against
    // something other than the code that wrote it.
    ToolProcess parser = ToolProcess::startProgram(
            {"/usr/bin/python3", HWSCHED_TOOL_TESTS_DIR "/read_openmetrics.py", path}, env());
    const ToolResult parsed = parser.finish();
    ASSERT_EQ(parsed.exitCode(), 0) << parsed.describe() << "\n" << exposed.out;
    const json families = json::parse(parsed.out);
    EXPECT_EQ(families["hwsched_transactions"]["type"], "counter");
    EXPECT_EQ(families["hwsched_transaction_latency_seconds"]["type"], "histogram");
    EXPECT_EQ(families["hwsched_oneway_queued"]["type"], "gauge");
    EXPECT_EQ(families["hwsched_peers"]["type"], "gauge");
    json calls = json::object();
    // A sample is a list of name, labels and value. The family holds both directions, and only the
    // incoming calls are the ones made above.
    for (const json& sample : families["hwsched_transactions"]["samples"]) {
        if (sample[1]["direction"] == "in") calls[sample[1]["method"].get<std::string>()] = sample[2];
    }
    EXPECT_EQ(calls, json::parse(R"({"get_sched_data": 1.0, "sched_msg": 1.0,
                                     "getInterfaceVersion": 2.0})"));
    // Every bucket, cumulative, up to +Inf, which holds the count.
    std::vector<double> buckets;
    // Starts at -1, which no count can be, so a missing _count sample fails the comparisons below
    // instead of passing as 0.
    double count = -1;
    for (const json& sample : families["hwsched_transaction_latency_seconds"]["samples"]) {
        if (sample[1]["direction"] != "in") continue;
        if (sample[0] == "hwsched_transaction_latency_seconds_bucket") buckets.push_back(sample[2]);
        if (sample[0] == "hwsched_transaction_latency_seconds_count") count = sample[2];
    }
    ASSERT_EQ(buckets.size(), 28u);
    // Buckets are cumulative: each holds the calls up to its bound and so includes the smaller
    // ones, and the values cannot fall. The last of the 28 is +Inf and must equal the count.
    EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));
    EXPECT_EQ(buckets.back(), count);
    EXPECT_GE(count, 1.0) << "the first transaction of a thread is timed";
}

TEST_F(HwschedTool, StatsAndMonitorSayWhyTheyCannotAsk) {
    // The service needs a variable that serve() has no parameter for, so it is started directly,
    // with a changed copy of the usual environment.
    EnvChanges unmonitored = env();
    unmonitored["HWSCHED_MONITOR"] = "0";
    ToolProcess server = ToolProcess::start({"serve"}, unmonitored);
    ASSERT_TRUE(server.readLine()) << "serve did not start";
    // The first three fail because of what they find and exit with 1. The last names an instance
    // and a pid together, which is a contradiction on the command line and exits with 2.
    const struct {
        Args args;
        int exit_code;
        std::string says;
    } cases[] = {
            {{"monitor"}, 1, "monitoring is off in " + kDefaultInstance},
            {{"stats", "nosuch"},
             1,
             "no service registered as vendor.zelto.hardware.hwsched.ISchedAidlInterface/nosuch"},
            {{"monitor", "--pid", "1"}, 1, "no process 1 listens"},
            {{"stats", "default", "--pid", "1"}, 2, "excludes"},
    };
    for (const auto& c : cases) {
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.exitCode(), c.exit_code) << result.describe();
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.describe();
    }

    // A stopped process takes the connection but never answers: the bound
    // ends the wait.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const ToolResult stopped = run({"stats", "--timeout", "300ms"});
    // The process is resumed before the results are checked, so a failed expectation does not
    // leave it stopped.
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    EXPECT_EQ(stopped.exitCode(), 4) << stopped.describe();
    EXPECT_NE(stopped.err.find("timed out after 300 ms waiting for " + kDefaultInstance),
              std::string::npos)
            << stopped.describe();
}

// The words of `text` that begin with "--", once each, in order.
std::vector<std::string> longOptions(const std::string& text) {
    std::vector<std::string> options;
    // In "--pid N, --json" the first hit is at 0 and the scan ends at 5, before the space. Setting
    // at to end - 2 makes the loop's at + 2 land on 5 again, so the search goes on right behind
    // the word.
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '-')) {
            ++end;
        }
        const std::string option = text.substr(at, end - at);
        // A bare "--" has length 2 and is no option. The search in the list drops repeats, which
        // help texts have when one option mentions another.
        if (option.size() > 2 &&
            std::find(options.begin(), options.end(), option) == options.end()) {
            options.push_back(option);
        }
        at = end - 2;
    }
    return options;
}

TEST_F(HwschedTool, ManualAndCompletionNameEverySubcommandAndEachOfItsOptions) {
    const ToolResult help = run({"--help"});
    ASSERT_EQ(help.exitCode(), 0) << help.describe();
    const std::string subcommands = help.out.substr(help.out.find("Subcommands:"));
    std::vector<std::string> names;
    std::istringstream lines(subcommands);
    for (std::string line; std::getline(lines, line);) {
        // A subcommand's line is indented by exactly two spaces and then begins with a lowercase
        // letter. Wrapped descriptions are indented further, so their third character is a space
        // and they are skipped.
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && std::islower(line[2])) {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    // Guards against a change in the help's layout: with too few names recognised, the loop below
    // would check little or nothing and still pass.
    ASSERT_GE(names.size(), 8u) << help.out;

    const std::string manual = fileText(HWSCHED_MANUAL_PATH);
    const std::string completion = fileText(HWSCHED_COMPLETION_PATH);
    // fileText() gives an empty string for a missing file; this reports that once instead of as a
    // failure for every name.
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(completion.empty());
    auto roff = [](std::string text) {  // '-' as the manual writes it
        // Going on at at + 2 steps over the backslash and the dash just written. From at + 1 the
        // same dash would be found and escaped again without end. "--json" becomes "\-\-json".
        for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2)) {
            text.replace(at, 1, "\\-");
        }
        return text;
    };
    for (const std::string& name : names) {
        EXPECT_NE(manual.find(".B hwsched " + name), std::string::npos) << name;
        // The completion script has one case line per subcommand with its options in opts. The
        // search includes the indentation and the closing bracket, so a name is not found inside
        // another word.
        const size_t line_at = completion.find("        " + name + ") opts=\"");
        ASSERT_NE(line_at, std::string::npos) << name << " has no line in the completion";
        // Cut to this single line, so that an option offered for another subcommand does not count
        // for this one.
        const std::string line = completion.substr(line_at, completion.find('\n', line_at) - line_at);
        const ToolResult command_help = run({name, "--help"});
        for (const std::string& option : longOptions(command_help.out)) {
            // The value of an option in the help (--timeout DURATION=10s) is
            // no option; CLI11 prints options only at the line's start.
            if (command_help.out.find("  " + option) == std::string::npos &&
                command_help.out.find("," + option) == std::string::npos) {
                continue;
            }
            EXPECT_NE(line.find(option), std::string::npos) << name << " " << option;
            EXPECT_NE(manual.find(roff(option)), std::string::npos) << name << " " << option;
        }
    }
}

TEST_F(HwschedTool, CompletionOffersSubcommandsOptionsValueTypesAndRegisteredInstances) {
    ToolProcess server = serve();
    // Each line completes one command line, its last word the one typed.
    const std::string script = std::string("source ") + HWSCHED_COMPLETION_PATH + R"(
offer() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _hwsched; echo "${COMPREPLY[*]}"; }
offer "$TOOL" li
offer "$TOOL" call --no
offer "$TOOL" wait ''
offer "$TOOL" call --instance vendor
offer "$TOOL" call --descriptor a.IFoo --code 1 int
offer "$TOOL" call get_
offer "$TOOL" call --reply u
offer "$TOOL" call default getI
)";
    // The completion asks the tool for the registered instances and method names, so the shell
    // needs the test's registry directory besides the path of the tool.
    EnvChanges changes = env();
    changes["TOOL"] = std::string(HWSCHED_TOOL_PATH);
    // Run in bash because the script relies on its arrays and completion variables. offer() sets
    // these as an interactive shell would and prints what the completion function left in
    // COMPREPLY.
    const ToolResult offered =
            ToolProcess::startProgram({"/bin/bash", "-c", script}, changes).finish();
    ASSERT_EQ(offered.exitCode(), 0) << offered.describe();
    // One line per offer, in the script's order. After --code the word is a typed value, so int
    // gives int32: and int64: with the colon; after --reply a type stands alone and u gives uint32
    // and uint64 without one.
    EXPECT_EQ(offered.out, "list\n--no-status-header\n" + kDefaultInstance + "\n" +
                                   kDefaultInstance + "\nint32: int64:\nget_sched_data\nuint32 uint64\n"
                                   "getInterfaceHash getInterfaceVersion\n");
}

TEST_F(HwschedTool, HelpOfEachSubcommandDescribesItAndExitsZero) {
    // One subcommand may have several rows, each looking for one text. The expected version line
    // takes the descriptor from kDefaultInstance, the part before the slash.
    const UsageCase cases[] = {{{"--help"}, "demo"},
                               {{"--help"}, "4 the --timeout bound passed"},
                               {{"--version"}, "hwsched 1.0.0 (interface " + kDefaultInstance.substr(0, kDefaultInstance.find('/')) + " version 1)"},
                               {{"call", "--help"}, "--timeout DURATION"},
                               {{"wait", "--help"}, "--timeout"},
                               {{"list", "--help"}, "owner"},
                               {{"serve", "--help"}, "--threads"},
                               {{"list", "--help"}, "--json"},
                               {{"call", "--help"}, "sched_msg KIND:INT32 TEXT:TEXT VALUE:INT32"},
                               {{"dump", "--help"}, "--instance"},
                               {{"demo", "--help"}, "reference service"},
                               {{"stats", "--help"}, "--pid"},
                               {{"monitor", "--help"}, "--count"}};
    for (const UsageCase& help : cases) {
        const ToolResult result = run(help.args);
        EXPECT_EQ(result.exitCode(), 0) << result.describe();
        // Help that was asked for goes to standard output with exit code 0, while usage errors go
        // to standard error with 2.
        EXPECT_NE(result.out.find(help.names), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace hwsched::tools_test
