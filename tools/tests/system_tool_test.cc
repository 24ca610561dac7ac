// The tool with the system registry and a service manager's ways: policy
// grant, revoke and check, serving as an account, what a refused caller is
// told, and a service started by its first call through a socket that
// systemd-socket-activate holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/registry_dir.h"
#include "tool_process.h"

namespace hwsched::tools_test {
namespace {

using Args = std::vector<std::string>;

// The policy words say just `default`, and the tool answers with this full name, so the expected
// texts are built from it.
const std::string kInstance = "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default";
// A file name cannot hold a slash, so the one before `default` is a colon here. A served name's
// file in the registry has the same form without the `act@` prefix.
const std::string kActivationSocket = "act@vendor.zelto.hardware.hwsched.ISchedAidlInterface:default";
constexpr const char* kServiceUser = "hwsched-tsvc";
constexpr const char* kOtherUser = "hwsched-tno";

// Succeeds when the account exists at the end, whoever made it: if `useradd` fails because another
// process added the name in between, the second lookup still finds it. The accounts stay on the
// machine after the tests. The name goes into a shell command unquoted, so pass plain constants
// only.
bool ensureUser(const char* name) {
    if (::getpwnam(name) != nullptr) return true;
    const std::string command = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                                name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 || ::getpwnam(name) != nullptr;
}

// `command -v` is built into the shell that `std::system` starts, so this looks a program up on
// PATH without running it. The name is not quoted.
bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits (bounded) until `path` exists: a service manager's socket being made.
bool appears(const std::string& path) {
    // The path is looked for before the clock is read, so one that is already there returns true
    // without a sleep.
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives each test a registry and a policy directory of its own under a fresh temporary root,
// handed to the tool through the environment. Root is needed all the same, because the tests run
// processes as two real accounts: one that is granted the name and one that is not.
class SystemTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here returns before `root_` is set, and gtest still calls TearDown, which is why
        // that checks for an empty path.
        if (::geteuid() != 0) GTEST_SKIP() << "the system registry and its policy are root's to change";
        if (!ensureUser(kServiceUser) || !ensureUser(kOtherUser)) GTEST_SKIP() << "cannot make the test accounts";
        char pattern[] = "/tmp/hwsched-system-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // `mkdtemp` makes the directory with mode 0700. The tool also runs as the two test
        // accounts, which could not reach anything below it without this.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // Neither `run` nor `etc` is made by the fixture. The test of `policy check` relies on that:
    // it first expects the complaint that there is no policy directory, then makes it.
    EnvChanges env() const {
        return {{"HWSCHED_SYSTEM_REGISTRY_DIR", root_ + "/run"}, {"HWSCHED_POLICY_DIR", root_ + "/etc"}};
    }
    // Runs the tool to its end and returns its output. With no launcher it runs as root; with one,
    // the launcher's words come first and the tool becomes the command it starts.
    ToolResult run(const Args& args, const Args& launcher = {}) {
        return runTool(args, env(), testing::kDefaultWait, Output::kCaptured, launcher);
    }

    std::string root_;
};

TEST_F(SystemTool, GrantServeAndCallAsUsersTheRefusedOneIsToldWhoMayCall) {
    // The grant has to come before the service: `serve --user` for a name that was not given is
    // refused, as the end of this test shows.
    ToolResult granted = run({"policy", "grant", "default", "--user", kServiceUser});
    ASSERT_EQ(granted.exitCode(), 0) << granted.describe();
    EXPECT_NE(granted.out.find("granted " + kInstance + " to " + kServiceUser), std::string::npos) << granted.out;

    ToolProcess server = ToolProcess::start({"serve", "--system", "--user", kServiceUser}, env());
    // Waiting for the `serving` line orders the two processes. A call sent before it could find
    // nothing registered.
    const std::optional<std::string> serving = server.readLine();
    // `rfind` with position 0 is a prefix test. The `finish(SIGKILL)` after `<<` is evaluated only
    // when the assertion fails, so a healthy server is not touched.
    ASSERT_TRUE(serving && serving->rfind("serving ", 0) == 0) << server.finish(SIGKILL).describe();

    // Root may call; the account's own process answers.
    ToolResult version = run({"call", "--system", "version"});
    EXPECT_EQ(version.exitCode(), 0) << version.describe();
    ToolResult listed = run({"list", "--system"});
    EXPECT_NE(listed.out.find("(" + std::string(kServiceUser) + ")"), std::string::npos) << listed.describe();

    // `setpriv` starts the tool as the other account. Clearing the groups drops root's
    // supplementary ones, which would otherwise stay with the process, and `--` ends the
    // launcher's own options so that words such as `--system` reach the tool.
    const Args asOther = {"setpriv", "--reuid=" + std::string(kOtherUser), "--regid=" + std::string(kOtherUser),
                          "--clear-groups", "--"};
    ToolResult refused = run({"call", "--system", "version"}, asOther);
    EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
    EXPECT_NE(refused.err.find("permission denied"), std::string::npos) << refused.describe();
    EXPECT_NE(refused.err.find("who may call it: root, " + std::string(kServiceUser)), std::string::npos)
            << refused.describe();
    // A user who may not call can still list: the entry is shown, with `may_call` worked out for
    // the one who asks.
    ToolResult seen = run({"list", "--system", "--json"}, asOther);
    EXPECT_NE(seen.out.find("\"may_call\":false"), std::string::npos) << seen.describe();

    // Nor may it serve the name itself.
    ToolResult squat = run({"serve", "--system"}, asOther);
    EXPECT_EQ(squat.exitCode(), 1) << squat.describe();
    // One line, in the registry's words: no word of a pool that cannot
    // listen, nor of a live process, which follow from the refusal.
    EXPECT_EQ(squat.err, "hwsched serve: cannot register " + kInstance + " in the system registry " + root_ +
                                 "/run: the name belongs to another user (uid " +
                                 std::to_string(::getpwnam(kServiceUser)->pw_uid) +
                                 "), and only that user may register it\n")
            << squat.describe();

    // An exit code of 0 shows that the tool handled SIGTERM and left by itself. Had the signal
    // killed it, `exitCode()` would be -1.
    const ToolResult stopped = server.finish(SIGTERM);
    EXPECT_EQ(stopped.exitCode(), 0) << stopped.describe();

    ToolResult revoked = run({"policy", "revoke", "default"});
    EXPECT_EQ(revoked.exitCode(), 0) << revoked.describe();
    // Revoking also clears the name's file out of the registry, so nothing is left there for a
    // later lookup to find.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/run/vendor.zelto.hardware.hwsched.ISchedAidlInterface:default"));
    // The same command that served at the start now ends by itself, so `run` can wait for its exit
    // and no SIGTERM is needed.
    ToolResult after = run({"serve", "--system", "--user", kServiceUser});
    EXPECT_EQ(after.exitCode(), 1) << after.describe();
    EXPECT_NE(after.err.find("was not given"), std::string::npos) << after.describe();
}

TEST_F(SystemTool, AnotherUserWhoMayCallIsGivenTheDescriptionButNeitherStatsNorTheMonitor) {
    // One server runs through the whole test. Since the refusal is checked before the policy file
    // is written, the later success can come only from the new line, not from a restart.
    ASSERT_EQ(run({"policy", "grant", "default", "--user", kServiceUser}).exitCode(), 0);
    ToolProcess server = ToolProcess::start({"serve", "--system", "--user", kServiceUser}, env());
    const std::optional<std::string> serving = server.readLine();
    ASSERT_TRUE(serving && serving->rfind("serving ", 0) == 0) << server.finish(SIGKILL).describe();
    const Args asOther = {"setpriv", "--reuid=" + std::string(kOtherUser), "--regid=" + std::string(kOtherUser),
                          "--clear-groups", "--"};

    // Not yet allowed to call: not given the description either.
    ToolResult refused = run({"describe", "--system"}, asOther);
    EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
    EXPECT_NE(refused.err.find("permission denied: " + kInstance + " refused this user"), std::string::npos)
            << refused.describe();

    // The policy is read for each connection: allowed from the next one on.
    {
        // The inner block closes the stream, which writes the line out before the next command
        // reads the policy. The directory exists already, because the grant above put its own file
        // there.
        std::ofstream policy(root_ + "/etc/callers.policy");
        policy << "allow " << kInstance << " user " << kOtherUser << "\n";
    }
    ToolResult described = run({"describe", "--system"}, asOther);
    EXPECT_EQ(described.exitCode(), 0) << described.describe();
    EXPECT_NE(described.out.find(kInstance + " serves vendor.zelto.hardware.hwsched.ISchedAidlInterface, 5 methods"),
              std::string::npos)
            << described.describe();
    ToolResult called = run({"call", "--system", "default", "getInterfaceVersion"}, asOther);
    EXPECT_EQ(called.exitCode(), 0) << called.describe();
    EXPECT_EQ(called.out, "1\n");
    // The account may call by now, yet both are still refused: a line in the callers policy opens
    // the service's methods, not its diagnostics. The monitor ends at once here because it is
    // turned away before it has anything to watch.
    for (const char* diagnostic : {"stats", "monitor"}) {
        ToolResult denied = run({diagnostic, "--system"}, asOther);
        EXPECT_EQ(denied.exitCode(), 1) << denied.describe();
        EXPECT_NE(denied.err.find("belongs to another user"), std::string::npos) << denied.describe();
    }
    EXPECT_EQ(server.finish(SIGTERM).exitCode(), 0);
}

// A lookup in one registry that finds nothing says when the other holds
// the name; wait takes --system like every command that looks one up.
TEST_F(SystemTool, ALookupInTheWrongRegistrySaysWhichOneHoldsTheName) {
    ASSERT_EQ(run({"policy", "grant", "default", "--user", kServiceUser}).exitCode(), 0);
    testing::TempRegistryDir own;
    EnvChanges both = env();
    // With both registries named in one environment, the tool can look into the one it was not
    // asked about. `env()` names only the system one, so this test calls `runTool` with `both`
    // instead of using `run`.
    both["HWSCHED_REGISTRY_DIR"] = own.path();
    ToolProcess system = ToolProcess::start({"serve", "--system", "--user", kServiceUser}, both);
    const std::optional<std::string> serving = system.readLine();
    ASSERT_TRUE(serving && serving->rfind("serving ", 0) == 0) << system.finish(SIGKILL).describe();

    // The service is already up, so this returns at once; the five seconds are only a bound.
    const ToolResult waited = runTool({"wait", "--system", "--timeout", "5s", "default"}, both);
    EXPECT_EQ(waited.exitCode(), 0) << waited.describe();
    // Without `--system` the lookup goes to the user's own registry, which is still empty.
    const ToolResult call = runTool({"call", "version"}, both);
    EXPECT_EQ(call.exitCode(), 1) << call.describe();
    EXPECT_NE(call.err.find("no service registered as " + kInstance + " in " + own.path()), std::string::npos)
            << call.err;
    EXPECT_NE(call.err.find("; the system registry " + root_ + "/run holds it: use --system"), std::string::npos)
            << call.err;
    const ToolResult wait = runTool({"wait", "--timeout", "300ms", "default"}, both);
    // A wait that runs out of time exits with 4, apart from the 1 of a lookup that fails at once,
    // so a script can tell the two from each other.
    EXPECT_EQ(wait.exitCode(), 4) << wait.describe();
    EXPECT_NE(wait.err.find("(the system registry " + root_ + "/run holds it: use --system)"), std::string::npos)
            << wait.err;
    // The system service has to be gone before the mirrored case: `dump --system` below must find
    // nothing there while the user's registry holds the name.
    EXPECT_EQ(system.finish(SIGTERM).exitCode(), 0);

    ToolProcess user = ToolProcess::start({"serve"}, both);
    ASSERT_TRUE(user.readLine()) << user.finish(SIGKILL).describe();
    const ToolResult dump = runTool({"dump", "--system"}, both);
    EXPECT_EQ(dump.exitCode(), 1) << dump.describe();
    EXPECT_NE(dump.err.find("; this user's registry " + own.path() + " holds it: drop --system"), std::string::npos)
            << dump.err;
    EXPECT_EQ(user.finish(SIGTERM).exitCode(), 0);
}

TEST_F(SystemTool, AnotherUserIsRefusedTheStatsAndTheMonitorThatRootIsGiven) {
    ToolResult granted = run({"policy", "grant", "default", "--user", kServiceUser});
    ASSERT_EQ(granted.exitCode(), 0) << granted.describe();
    // Served with no word about the monitor: it is on, for root.
    ToolProcess server = ToolProcess::start({"serve", "--system", "--user", kServiceUser}, env());
    const std::optional<std::string> serving = server.readLine();
    ASSERT_TRUE(serving && serving->rfind("serving ", 0) == 0) << server.finish(SIGKILL).describe();
    // `--count 1` makes the watcher leave by itself after one call, so it can be finished below
    // without a signal.
    ToolProcess watch = ToolProcess::start({"monitor", "--system", "--count", "1"}, env());
    // Calls until the watcher, attached at some point, has seen one.
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    std::optional<std::string> line;
    // A single call could come and go before the watcher is attached, and then nothing would ever
    // be printed. So calls are repeated, with up to 100 ms of listening after each, until a line
    // arrives or the bound passes.
    while (!line && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(run({"call", "--system", "version"}).exitCode(), 0);
        line = watch.readLine(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(line) << watch.finish(SIGKILL).describe();
    // The command word was `version`; the monitor reports the method that was really called.
    EXPECT_NE(line->find(" getInterfaceVersion (code 16777215) "), std::string::npos) << *line;
    EXPECT_EQ(watch.finish().exitCode(), 0);
    EXPECT_EQ(run({"stats", "--system"}).exitCode(), 0);

    const Args asOther = {"setpriv", "--reuid=" + std::string(kOtherUser), "--regid=" + std::string(kOtherUser),
                          "--clear-groups", "--"};
    // The server is the one that has just answered root, so these refusals depend on who asks and
    // not on what is switched on.
    for (const Args& args : {Args{"stats", "--system"}, Args{"monitor", "--system"}}) {
        const ToolResult refused = run(args, asOther);
        EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
        EXPECT_NE(refused.err.find("belongs to another user: only its own user and root may ask"),
                  std::string::npos)
                << refused.describe();
    }
    EXPECT_EQ(server.finish(SIGTERM).exitCode(), 0);
    EXPECT_EQ(run({"policy", "revoke", "default"}).exitCode(), 0);
}

TEST_F(SystemTool, CheckPrintsWhatThePolicyAllowsOrEachErrorWithFileAndLine) {
    // Nothing to check is no success: no directory, then one with no file.
    ToolResult none = run({"policy", "check"});
    EXPECT_EQ(none.exitCode(), 1) << none.describe();
    EXPECT_NE(none.err.find("there is no policy directory " + root_ + "/etc"), std::string::npos) << none.describe();
    ASSERT_EQ(::mkdir((root_ + "/etc").c_str(), 0755), 0);
    ToolResult empty = run({"policy", "check"});
    EXPECT_EQ(empty.exitCode(), 1) << empty.describe();
    EXPECT_NE(empty.err.find("holds no file named *.policy"), std::string::npos) << empty.describe();

    // Every line that gives is shown with its file and line, before a grant
    // and after it.
    const std::string callers = root_ + "/etc/callers.policy";
    const std::string allowLine = callers + ":2: allow " + kInstance + " user " + kOtherUser;
    std::ofstream(callers) << "# callers\nallow " << kInstance << "   user " << kOtherUser << "\n";
    ToolResult before = run({"policy", "check"});
    EXPECT_EQ(before.exitCode(), 0) << before.describe();
    // Being callable and being registered are separate: the allow line alone names callers for a
    // service that nobody may register yet.
    EXPECT_NE(before.out.find(kInstance + "\n  registered by: nobody"), std::string::npos) << before.out;
    // Root and the serving user are listed although no line in the file names them.
    EXPECT_NE(before.out.find("callable by: root, the user that serves it, user " + std::string(kOtherUser)),
              std::string::npos)
            << before.out;
    EXPECT_NE(before.out.find(allowLine), std::string::npos) << before.out;

    ASSERT_EQ(run({"policy", "grant", "default", "--user", kServiceUser}).exitCode(), 0);
    ToolResult good = run({"policy", "check"});
    EXPECT_EQ(good.exitCode(), 0) << good.describe();
    EXPECT_NE(good.out.find(kInstance + "\n  registered by: " + kServiceUser), std::string::npos) << good.out;
    EXPECT_NE(good.out.find(std::string("user ") + kOtherUser), std::string::npos) << good.out;
    EXPECT_NE(good.out.find(allowLine), std::string::npos) << good.out;
    // The grant keeps its line in a file of its own, `services.policy`, so the callers file above
    // is left as it was written.
    EXPECT_NE(good.out.find(root_ + "/etc/services.policy:2: service " + kInstance + " " + kServiceUser),
              std::string::npos)
            << good.out;

    std::ofstream(root_ + "/etc/callers.policy") << "# callers\nallow " << kInstance << " user " << kOtherUser
                                                 << "\nallow " << kInstance << " user nobody-hwsched-x\n";
    ToolResult bad = run({"policy", "check"});
    EXPECT_EQ(bad.exitCode(), 1) << bad.describe();
    EXPECT_NE(bad.err.find(root_ + "/etc/callers.policy:3: unknown user 'nobody-hwsched-x'"), std::string::npos)
            << bad.describe();
    // The bad file's good line gives nothing either.
    EXPECT_EQ(bad.out.find(std::string("user ") + kOtherUser), std::string::npos) << bad.out;

    // Only root changes the policy.
    ToolResult notRoot = run({"policy", "grant", "default", "--user", kOtherUser},
                             {"setpriv", "--reuid=" + std::string(kOtherUser),
                              "--regid=" + std::string(kOtherUser), "--clear-groups", "--"});
    EXPECT_EQ(notRoot.exitCode(), 1) << notRoot.describe();
}

// allow and disallow change who may call a service that runs, from its next
// connection on; revoke names the process that still serves a revoked name.
TEST_F(SystemTool, AllowDisallowAndRevokeWhileTheServiceRuns) {
    ASSERT_EQ(run({"policy", "grant", "default", "--user", kServiceUser}).exitCode(), 0);
    ToolProcess server = ToolProcess::start({"serve", "--system", "--user", kServiceUser}, env());
    const std::optional<std::string> serving = server.readLine();
    ASSERT_TRUE(serving && serving->rfind("serving ", 0) == 0) << server.finish(SIGKILL).describe();
    // useradd --system gives the account a group of its own name.
    const Args asOther = {"setpriv", "--reuid=" + std::string(kOtherUser), "--regid=" + std::string(kOtherUser),
                          "--clear-groups", "--"};
    // Says whether the second account gets through now. Only a permission error counts as a no: a
    // call that fails for another reason, such as a service that has died, fails the test instead
    // of passing for a refusal.
    auto otherMayCall = [&] {
        const ToolResult called = run({"call", "--system", "version"}, asOther);
        EXPECT_TRUE(called.exitCode() == 0 || called.err.find("permission denied") != std::string::npos)
                << called.describe();
        return called.exitCode() == 0;
    };
    // Starts from a refusal, so that each yes below is the work of the allow before it.
    ASSERT_FALSE(otherMayCall());

    const std::string allowFile = root_ + "/etc/allow.policy";
    // Each turn allows, repeats, disallows and repeats, and ends refused as it began. The next
    // form therefore starts with nothing left over from the last.
    for (const Args& who : {Args{"--user", kOtherUser}, Args{"--group", kOtherUser}, Args{"--everyone"}}) {
        const std::string what = who[0];
        Args allow = {"policy", "allow", "default"};
        // For the first form this gives `policy allow default --user hwsched-tno`.
        allow.insert(allow.end(), who.begin(), who.end());
        ToolResult allowed = run(allow);
        EXPECT_EQ(allowed.exitCode(), 0) << what << ": " << allowed.describe();
        EXPECT_TRUE(otherMayCall()) << what;
        // Twice is once.
        ToolResult again = run(allow);
        EXPECT_EQ(again.exitCode(), 0) << what << ": " << again.describe();
        // The line number is 2 on each turn, since the disallow of the turn before took its line
        // out again.
        EXPECT_NE(again.out.find("already allowed: " + allowFile + ":2:"), std::string::npos) << again.describe();

        Args disallow = allow;
        // Only the verb differs, so the words that added a line are the ones that remove it.
        disallow[1] = "disallow";
        ToolResult removed = run(disallow);
        EXPECT_EQ(removed.exitCode(), 0) << what << ": " << removed.describe();
        EXPECT_NE(removed.out.find("removed " + allowFile + ":2: allow " + kInstance), std::string::npos)
                << removed.describe();
        EXPECT_FALSE(otherMayCall()) << what;
        ToolResult gone = run(disallow);
        // Unlike a second allow, a second disallow fails: there was no line left to remove.
        EXPECT_EQ(gone.exitCode(), 1) << what << ": " << gone.describe();
    }

    // A line written by hand in a file of its own goes too, and only it.
    const std::string callers = root_ + "/etc/callers.policy";
    std::ofstream(callers) << "# by hand\nallow " << kInstance << " user " << kOtherUser << "  # for now\n";
    // Sets the mode outright, so that it does not depend on the umask the tests run under.
    ASSERT_EQ(::chmod(callers.c_str(), 0644), 0);
    ASSERT_TRUE(otherMayCall());
    ToolResult removed = run({"policy", "disallow", "default", "--user", kOtherUser});
    EXPECT_EQ(removed.exitCode(), 0) << removed.describe();
    EXPECT_NE(removed.out.find("removed " + callers + ":2:"), std::string::npos) << removed.describe();
    std::ifstream kept(callers);
    // The rule goes together with the remark at its end, while the comment line above it stays as
    // it was, and so does the file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "# by hand\n");
    EXPECT_FALSE(otherMayCall());

    // Wrong words change nothing: no one named, two named, an unknown user.
    for (const Args& bad : {Args{"policy", "allow", "default"},
                            Args{"policy", "allow", "default", "--user", kOtherUser, "--everyone"},
                            Args{"policy", "allow", "default", "--user", "nobody-hwsched-x"}}) {
        // Exit code 2 marks words the tool cannot use, apart from the 1 of a command that was
        // understood and failed.
        EXPECT_EQ(run(bad).exitCode(), 2) << bad.back();
    }

    // Revoked while it serves: the tool names the process that goes on.
    ToolResult revoked = run({"policy", "revoke", "default"});
    EXPECT_EQ(revoked.exitCode(), 0) << revoked.describe();
    // The pid is the one `start` was given for its child, so this also shows that `serve --user`
    // changes account within the same process.
    EXPECT_NE(revoked.err.find("warning: pid " + std::to_string(server.pid()) + " still serves " + kInstance),
              std::string::npos)
            << revoked.describe();
    ToolResult listed = run({"list", "--system", "--json"});
    // The name leaves the list while the process that serves it still runs.
    EXPECT_EQ(listed.out.find(kInstance), std::string::npos) << listed.describe();
    EXPECT_EQ(server.finish(SIGTERM).exitCode(), 0);
    // Once stopped, a revoke has nothing to warn of.
    ToolResult quiet = run({"policy", "revoke", "default"});
    // Revoking a name that is no longer granted is a success, not an error.
    EXPECT_EQ(quiet.exitCode(), 0) << quiet.describe();
    EXPECT_EQ(quiet.err, "") << quiet.describe();
}

// The service starts on its first call: the client's connection waits in
// the socket that systemd-socket-activate holds, and the instance counts as
// registered from the moment that socket is there.
TEST(SocketActivation, AServiceAnswersTheCallThatStartedIt) {
    // This test stands outside the fixture: it uses a registry of the user's own and needs neither
    // root nor the test accounts.
    if (!onPath("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
    testing::TempRegistryDir registry;
    const EnvChanges userEnv = {{"HWSCHED_REGISTRY_DIR", registry.path()}};
    const std::string socket = registry.path() + "/" + kActivationSocket;
    // systemd-socket-activate passes on only the environment it is told
    // to; under user-mode emulation the service needs the emulator's sysroot.
    std::vector<std::string> activate = {"systemd-socket-activate", "--listen=" + socket,
                                         "--fdname=" + kInstance, "-E", "HWSCHED_REGISTRY_DIR"};
    if (std::getenv("QEMU_LD_PREFIX") != nullptr) {
        activate.insert(activate.end(), {"-E", "QEMU_LD_PREFIX"});
    }
    // What follows belongs to the service: `start` adds the tool's path and `serve` after this
    // word.
    activate.push_back("--");
    ToolProcess activator = ToolProcess::start({"serve"}, userEnv, Output::kCaptured, 0, activate);
    // The socket file is the sign that the activator listens. Calling before it exists would find
    // no instance.
    ASSERT_TRUE(appears(socket)) << activator.finish(SIGKILL).describe();

    // The registered pid of the only instance listed.
    auto listedPid = [&]() -> std::optional<int> {
        // With exceptions turned off, output that is not JSON gives a discarded value. That is
        // tested first below, before the value is indexed.
        const nlohmann::json listed = nlohmann::json::parse(runTool({"list", "--json"}, userEnv).out, nullptr, false);
        if (listed.is_discarded() || listed["services"].size() != 1 || listed["services"][0]["instance"] != kInstance) {
            return std::nullopt;
        }
        return listed["services"][0]["pid"].get<int>();
    };
    // Pid 0 stands for a registered name that no process serves yet: the activator only holds the
    // socket.
    EXPECT_EQ(listedPid(), 0);

    ToolResult first = runTool({"call", "version"}, userEnv);
    EXPECT_EQ(first.exitCode(), 0) << first.describe() << activator.finish(SIGKILL).describe();
    EXPECT_EQ(first.out, "1\n");
    // The service that started is registered under its own pid, on the
    // socket it was handed.
    EXPECT_EQ(listedPid(), activator.pid());

    // systemd-socket-activate replaces itself with the service, so the signal goes to the tool and
    // the exit code is the tool's own.
    const ToolResult stopped = activator.finish(SIGTERM);
    EXPECT_EQ(stopped.exitCode(), 0) << stopped.describe();
}

}  // namespace
}  // namespace hwsched::tools_test
