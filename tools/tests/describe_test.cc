// `describe` and calls by method name against a service of two interfaces
// in another process: the reference one, and a hand-written one that gives
// its own description (two_interfaces_service.cpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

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

// Full instance names: the interface descriptor, a slash, then the instance. The tool prints names
// in this form, so the tests compare its output with these strings directly. The short name
// "default" on a command line resolves to kSched, not to kValues, so calls on the second interface
// have to spell out kValues.
const std::string kSched = "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default";
const std::string kValues = "hwsched.example.IValues/default";

// gtest builds a fresh fixture for each test, so a test gets a registry directory and a service
// process of its own. The notes, messages and transaction counts checked below start from zero for
// that reason, and exact values such as a total of 5 would not hold on a service shared between
// tests.
class Describe : public ::testing::Test {
  protected:
    void SetUp() override {
        service_.emplace(ToolProcess::startProgram({HWSCHED_TWO_INTERFACES_SERVICE_PATH}, env()));
        const std::optional<std::string> line = service_->readLine();
        // Reading this line puts the test after the service's start; without it the first command
        // could look into a registry that is still empty. The streamed part is evaluated only when
        // the comparison fails: it then kills the service and shows what it had written.
        ASSERT_EQ(line.value_or("(no line)"), "serving") << service_->finish(SIGKILL).describe();
    }
    void TearDown() override {
        // gtest runs TearDown after a failed SetUp too, so the optional may still be empty here.
        // SIGKILL ends the service whatever state the test left it in.
        if (service_) service_->finish(SIGKILL);
    }

    // Given to the service and to the tool alike: the registry directory in this variable is how a
    // command finds the service of its own test.
    EnvChanges env() const { return {{"HWSCHED_REGISTRY_DIR", registry_.path()}}; }
    ToolResult run(const Args& args) { return runTool(args, env()); }
    ToolResult call(const Args& rest) {
        Args args = {"call"};
        args.insert(args.end(), rest.begin(), rest.end());
        return run(args);
    }

    // Declared before service_, so it is destroyed after it: the directory outlives the handle of
    // the process that registered in it.
    testing::TempRegistryDir registry_;
    std::optional<ToolProcess> service_;
};

TEST_F(Describe, EachInterfaceOfTheProcessIsDescribedAsItsCodeGaveIt) {
    const ToolResult sched = run({"describe", "default"});
    ASSERT_EQ(sched.exitCode(), 0) << sched.describe();
    // The whole text is compared, so column widths and order count as well. Codes are
    // right-aligned in nine columns and sorted as numbers, and the count of 5 includes the hash
    // and version methods with their large codes.
    EXPECT_EQ(sched.out,
              kSched + " serves vendor.zelto.hardware.hwsched.ISchedAidlInterface, 5 methods\n"
                       "        1  oneway cur_time(int64 time, string name, int32 source)\n"
                       "        2  get_sched_data(string query) -> string\n"
                       "        3  oneway sched_msg(int32 kind, string text, int32 value)\n"
                       " 16777214  getInterfaceHash() -> string\n"
                       " 16777215  getInterfaceVersion() -> int32\n");

    const ToolResult values = run({"describe", kValues});
    ASSERT_EQ(values.exitCode(), 0) << values.describe();
    EXPECT_NE(values.out.find("        3  sum(int32[] values) -> int64 total  (no status header)\n"),
              std::string::npos)
            << values.out;
    const ToolResult as_json = run({"describe", kValues, "--json"});
    ASSERT_EQ(as_json.exitCode(), 0) << as_json.describe();
    const json described = json::parse(as_json.out);
    EXPECT_EQ(described["instance"], kValues);
    EXPECT_EQ(described["descriptor"], "hwsched.example.IValues");
    // The order is echo, echo_arrays, sum, note, notes, refuse, with codes from 1, so index 1 is
    // echo_arrays (code 2) and index 3 is the one-way note (code 4).
    ASSERT_EQ(described["methods"].size(), 6u);
    const json& arrays = described["methods"][1];
    EXPECT_EQ(arrays["name"], "echo_arrays");
    EXPECT_EQ(arrays["status_header"], true);
    EXPECT_EQ(arrays["arguments"][1], (json{{"type", "byte[]"}, {"name", "y"}}));
    EXPECT_EQ(described["methods"][3]["oneway"], true);

    const ToolResult listed = run({"list", "--long", "--json"});
    ASSERT_EQ(listed.exitCode(), 0) << listed.describe();
    // Held by name: a range over a member of a temporary outlives it.
    const json services = json::parse(listed.out)["services"];
    ASSERT_EQ(services.size(), 2u) << listed.out;
    for (const json& entry : services) {
        // The expected count is chosen by instance name, so this check does not depend on which of
        // the two services is listed first.
        EXPECT_EQ(entry["methods"], entry["instance"] == kValues ? 6 : 5) << entry;
    }
    const ToolResult table = run({"list", "--long"});
    EXPECT_NE(table.out.find("METHODS"), std::string::npos) << table.out;

    const ToolResult absent = run({"describe", "hwsched.example.INone/default"});
    EXPECT_EQ(absent.exitCode(), 1) << absent.describe();
    EXPECT_NE(absent.err.find("no service registered as hwsched.example.INone/default"),
              std::string::npos)
            << absent.err;
}

TEST_F(Describe, CallByNameCarriesEveryTypeBothWaysArraysAndByteArraysIncluded) {
    struct Case {
        Args args;
        std::string out;
    };
    // Results come back one per line in argument order. The rows cover the ends of the ranges
    // (-128, 4294967295, 18446744073709551615), then null against empty: an empty byte[] prints 0x
    // and a null one (null). The argument \(null) is the text "(null)", so it prints the same as a
    // null. A float 1 prints as 1 but a double 1 as 1.0. For sum, 1 + 2 - 10 gives -7 and 40 + 2
    // gives 42.
    const Case cases[] = {
            {{"echo", "true", "-128", "-2147483648", "4294967295", "-9223372036854775808",
              "18446744073709551615", "1.5", "-0.25", "with: colon", "(null)"},
             "true\n-128\n-2147483648\n4294967295\n-9223372036854775808\n18446744073709551615\n"
             "1.5\n-0.25\nwith: colon\n(null)\n"},
            {{"echo", "0", "0", "0", "0", "0", "0", "inf", "nan", "(null)", "(null)"},
             "false\n0\n0\n0\n0\n0\ninf\nnan\n(null)\n(null)\n"},
            {{"echo", "1", "1", "1", "1", "1", "1", "1", "1", "\\(null)", "(null)"},
             "true\n1\n1\n1\n1\n1\n1\n1.0\n(null)\n(null)\n"},
            {{"echo_arrays", "[true,false]", "0x00ff7f", "[-1,2147483647]", "[4294967295]",
              "[-9223372036854775808]", "[18446744073709551615]", "[0.5]", "[-0.25,1e300]",
              "[\"a\",null,\"\"]"},
             "[true,false]\n0x00ff7f\n[-1,2147483647]\n[4294967295]\n[-9223372036854775808]\n"
             "[18446744073709551615]\n[0.5]\n[-0.25,1e+300]\n[\"a\",null,\"\"]\n"},
            {{"echo_arrays", "[]", "[]", "(null)", "[]", "[]", "[]", "[]", "[]", "(null)"},
             "[]\n0x\n(null)\n[]\n[]\n[]\n[]\n[]\n(null)\n"},
            {{"echo_arrays", "(null)", "(null)", "[]", "(null)", "(null)", "(null)", "(null)",
              "(null)", "[]"},
             "(null)\n(null)\n[]\n(null)\n(null)\n(null)\n(null)\n(null)\n[]\n"},
            // A reply without a status header, read from its start.
            {{"sum", "[1,2,-10]"}, "-7\n"},
            {{"3", "[40,2]"}, "42\n"},  // a method by its code
    };
    for (const Case& c : cases) {
        Args args = {kValues};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult result = call(args);
        EXPECT_EQ(result.exitCode(), 0) << result.describe();
        EXPECT_EQ(result.out, c.out) << c.args[0] << " " << c.args[1];
    }

    // One-way calls, then what they left, in order.
    EXPECT_EQ(call({kValues, "note", "first"}).out, "sent (one-way)\n");
    // A null text goes through as an argument like another. The service's list then shows it as
    // the quoted string "(null)", not as the bare null that a null element has in echo_arrays.
    EXPECT_EQ(call({kValues, "note", "(null)"}).out, "sent (one-way)\n");
    // A one-way call is queued in order before a later two-way one of the
    // same client is served, but this is another client: ask until both
    // have arrived, each ask bounded.
    std::string notes;
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    while (notes != "[\"first\",\"(null)\"]\n" && std::chrono::steady_clock::now() < deadline) {
        // Each turn runs the tool as a new process and waits for it, so the loop needs no sleep.
        // If the deadline passes, the comparison after the loop reports the last answer seen.
        notes = call({kValues, "notes"}).out;
    }
    EXPECT_EQ(notes, "[\"first\",\"(null)\"]\n");

    const ToolResult refused = call({kValues, "refuse", "not today"});
    // A refusal by the service exits with 1, unlike the 2 of a usage error. Standard output stays
    // empty, so a script does not take the error text for a result.
    EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("refuse(\"not today\") failed: EX_ILLEGAL_ARGUMENT (-3): not today"),
              std::string::npos)
            << refused.err;

    const ToolResult as_json = call({"--json", kValues, "echo_arrays", "[]", "0x0102", "[]",
                                     "[]", "[]", "[]", "[]", "[]", "[\"x\"]"});
    ASSERT_EQ(as_json.exitCode(), 0) << as_json.describe();
    const json outcome = json::parse(as_json.out);
    EXPECT_EQ(outcome["method"], "echo_arrays");
    EXPECT_EQ(outcome["ok"], true);
    // The JSON form keeps the type beside the value and shows bytes as numbers, so 0x0102 becomes
    // [1, 2]. The text form prints the same bytes as hex digits.
    EXPECT_EQ(outcome["values"][1], (json{{"type", "byte[]"}, {"value", {1, 2}}}));
    EXPECT_EQ(outcome["values"][8], (json{{"type", "string[]"}, {"value", {"x"}}}));
}

TEST_F(Describe, CallByNameOfTheReferenceInterfaceAnswersAsItsNamedForms) {
    ASSERT_EQ(call({"default", "sched_msg", "2", "boot done", "7"}).out, "sent (one-way)\n");
    ASSERT_EQ(call({"sched_msg", "3", "named", "8"}).out, "sent (one-way)\n");
    // Both one-way calls have arrived once the summary counts them.
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    // The loop body is empty because the condition does the work: each check runs the tool once.
    // Both messages have to be in before the pairs are compared, or the two queries of a pair
    // could see different states.
    while (json::parse(call({"get_sched_data", "summary"}).out, nullptr, false)["messages"] != 2 &&
           std::chrono::steady_clock::now() < deadline) {
    }
    struct Pair {
        Args named;
        Args by_name;
    };
    // Each pair asks the same thing in the named form and by instance and method name. The last
    // one is refused by the service, so exit code and error text are compared for a failure as
    // well.
    const Pair pairs[] = {
            {{"get_sched_data", "messages"}, {"default", "get_sched_data", "messages"}},
            {{"version"}, {"default", "getInterfaceVersion"}},
            {{"hash"}, {kSched, "getInterfaceHash"}},
            {{"get_sched_data", "everything"}, {"default", "get_sched_data", "everything"}},
    };
    for (const Pair& pair : pairs) {
        const ToolResult named = call(pair.named);
        const ToolResult by_name = call(pair.by_name);
        EXPECT_EQ(by_name.exitCode(), named.exitCode()) << by_name.describe();
        EXPECT_EQ(by_name.out, named.out) << pair.named[0];
        EXPECT_EQ(by_name.err, named.err) << pair.named[0];
    }
    // Two empty outputs would also be equal; this shows that the compared answers had content.
    EXPECT_NE(call({"get_sched_data", "messages"}).out.find("boot done"), std::string::npos);
}

TEST_F(Describe, ValuesThatDoNotFitTheirTypesAreRefusedBeforeAnyCall) {
    struct Case {
        Args args;
        std::string error;
    };
    // Each row breaks one rule: 2147483648 is one above the int32 maximum, 128 one above the byte
    // maximum, 1e39 beyond a float's range, and 0xabc has three digits where pairs are needed.
    // Arguments and elements are numbered from 1 in the messages, so [1, 2147483648] fails at
    // element 2.
    const Case cases[] = {
            {{"note"}, "note takes 1 argument, 0 given (usage: oneway note(string text))"},
            {{"sum", "[1]", "2"}, "sum takes 1 argument, 2 given"},
            {{"sum", "[1, 2147483648]"},
             "sum: argument 1 (values): element 2 of int32[] '2147483648' is not a valid int32 "
             "in its range (-2147483648 to 2147483647)"},
            {{"sum", "1,2"}, "'1,2' is not a valid int32[] (a JSON array, such as [1, 2])"},
            {{"echo", "maybe", "0", "0", "0", "0", "0", "0", "0", "", "(null)"},
             "echo: argument 1 (b): 'maybe' is not a valid bool (true, false, 1 or 0)"},
            {{"echo", "1", "128", "0", "0", "0", "0", "0", "0", "", "(null)"},
             "argument 2 (y): '128' is not a valid byte in its range (-128 to 127)"},
            {{"echo", "1", "1", "0", "-1", "0", "0", "0", "0", "", "(null)"},
             "argument 4 (u): '-1' is not a valid uint32"},
            {{"echo", "1", "1", "0", "0", "0", "0", "1e39", "0", "", "(null)"},
             "argument 7 (f): '1e39' is not a valid float"},
            {{"echo", "1", "1", "0", "0", "0", "0", "0", "0", "", "me"},
             "argument 10 (o): 'me' is not a valid binder (only (null)"},
            {{"echo_arrays", "[2]", "[]", "[]", "[]", "[]", "[]", "[]", "[]", "[]"},
             "element 1 of bool[] '2' is not a valid bool"},
            {{"echo_arrays", "[]", "0xabc", "[]", "[]", "[]", "[]", "[]", "[]", "[]"},
             "'0xabc' is not a valid byte[] (pairs of hex digits after 0x)"},
            {{"echo_arrays", "[]", "[]", "[]", "[]", "[]", "[]", "[]", "[]", "[2]"},
             "element 1 of string[] 2 is not a JSON string"},
            {{"frobnicate"}, "has no method 'frobnicate' (methods: echo, echo_arrays, sum, note, "
                             "notes, refuse)"},
    };
    for (const Case& c : cases) {
        Args args = {kValues};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult result = call(args);
        // Exit code 2 marks a usage error. A call that the service refused would exit with 1, so
        // the code itself tells at which stage the word was rejected.
        EXPECT_EQ(result.exitCode(), 2) << result.describe();
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.error << "\nin: " << result.err;
    }
    // None of them reached the service.
    EXPECT_EQ(call({kValues, "notes"}).out, "[]\n");
}

// The monitor decodes each interface's values by its own description, and
// the stats keep code 1 of one interface apart from code 1 of the other.
TEST_F(Describe, MonitorAndStatsOfTwoInterfacesNameAndCountEachMethodOfEach) {
    const std::string pid = std::to_string(service_->pid());
    // With --count 5 the monitor exits by itself after the five calls made below, so adding or
    // removing one of them means changing this number and the event indices.
    ToolProcess watch = ToolProcess::start({"monitor", "--pid", pid, "--json", "--count", "5"}, env());
    auto report = [&] {
        const ToolResult stats = run({"stats", "--pid", pid, "--json"});
        EXPECT_EQ(stats.exitCode(), 0) << stats.describe();
        return json::parse(stats.out, nullptr, false);
    };
    // A reply that did not parse is no object, so is_object() is tested before ready() indexes
    // into it. On timeout the last report is returned without a failure; the caller has to check
    // the value again.
    auto reportWhen = [&](const std::function<bool(const json&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
        json got = report();
        while (!(got.is_object() && ready(got)) && std::chrono::steady_clock::now() < deadline) {
            got = report();
        }
        return got;
    };
    // Events are seen only from the moment the monitor is attached. If the calls started earlier,
    // some would be missed and the monitor would keep waiting for its fifth event.
    ASSERT_EQ(reportWhen([](const json& r) { return r["monitor"]["watchers"] == 1; })["monitor"]
                      ["watchers"],
              1);

    ASSERT_EQ(call({kValues, "echo_arrays", "[true]", "0x0102", "[-1]", "[]", "[]", "[]", "[]",
                    "[]", "[\"a\",null]"})
                      .exitCode(),
              0);
    ASSERT_EQ(call({kValues, "sum", "[1,2]"}).exitCode(), 0);
    EXPECT_EQ(call({kValues, "refuse", "why"}).exitCode(), 1);
    ASSERT_EQ(call({kValues, "echo", "1", "2", "3", "4", "5", "6", "7", "8", "s", "(null)"})
                      .exitCode(),
              0);
    ASSERT_EQ(call({kSched, "cur_time", "5", "n", "1"}).exitCode(), 0);

    const ToolResult watched = watch.finish();
    ASSERT_EQ(watched.exitCode(), 0) << watched.describe();
    std::vector<json> events;
    std::istringstream lines(watched.out);
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    ASSERT_EQ(events.size(), 5u) << watched.out;
    // In a monitor event a byte array shows as an object with hex digits under "bytes", not as the
    // number list of a call's JSON form. The method echoes its arguments, so this one value serves
    // for both arguments and results.
    const json arrays = json::parse(R"([[true], {"bytes": "0102"}, [-1], [], [], [], [], [],
                                        ["a", null]])");
    EXPECT_EQ(events[0]["method"], "echo_arrays");
    EXPECT_EQ(events[0]["arguments"], arrays) << events[0];
    EXPECT_EQ(events[0]["results"], arrays) << events[0];
    EXPECT_EQ(events[0]["exception"], 0);
    // No status header: the reply's values from its start, and no exception.
    EXPECT_EQ(events[1]["results"], json::array({3})) << events[1];
    EXPECT_FALSE(events[1].contains("exception")) << events[1];
    // The refusal travels in the reply's status header, from which the monitor takes both the code
    // -3 and the message.
    EXPECT_EQ(events[2]["exception"], -3) << events[2];
    EXPECT_EQ(events[2]["message"], "why") << events[2];
    EXPECT_EQ(events[3]["method"], "echo");
    EXPECT_EQ(events[3]["code"], 1);
    EXPECT_EQ(events[4]["method"], "cur_time");
    EXPECT_EQ(events[4]["code"], 1);
    EXPECT_EQ(events[4]["arguments"], (json{5, "n", 1}));

    // The one-way call may be counted an instant after the tool has exited.
    const json counted =
            reportWhen([](const json& r) { return r["transactions"]["in"]["total"] == 5; });
    // Collects the code 1 entry of each interface under its descriptor. If the stats merged equal
    // codes, echo and cur_time would share one entry with a count of 2 instead of having 1 each.
    json codeOne = json::object();
    for (const json& interface : counted["transactions"]["in"]["by_interface"]) {
        for (const json& method : interface["methods"]) {
            if (method["code"] == 1) codeOne[interface["descriptor"].get<std::string>()] = method;
        }
    }
    EXPECT_EQ(codeOne, json::parse(R"({
        "hwsched.example.IValues": {"code": 1, "method": "echo", "count": 1},
        "vendor.zelto.hardware.hwsched.ISchedAidlInterface":
            {"code": 1, "method": "cur_time", "count": 1}})"))
            << counted["transactions"].dump();
}

}  // namespace
}  // namespace hwsched::tools_test
