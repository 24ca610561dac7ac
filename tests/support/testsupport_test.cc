// The test support's own behaviour: children are fresh processes that see
// the test's registry directory, talk over the pipes, and never outlive a
// test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/multiprocess.h"

namespace hwsched::testing {
namespace {

// Reports the registry path, then each argument, then ready. A test that checks the earlier lines
// must read them before waitReady, which prints and drops what comes ahead of ready.
HWSCHED_TEST_ROLE(echo) {
    report(std::getenv(kRegistryDirVariable) ? std::getenv(kRegistryDirVariable) : "<unset>");
    for (const std::string& arg : args) report("arg " + arg);
    reportReady();
    // readCommand returns nothing once the parent closes the pipe, so exit code 0 means end of
    // input and 7 means the exit command.
    while (std::optional<std::string> line = readCommand()) {
        if (*line == "exit") return 7;
        report("echo " + *line);
    }
    return 0;
}

// Returns without reporting, so the parent meets end of file on the report pipe instead of the
// ready line.
HWSCHED_TEST_ROLE(fails_early) { return 3; }

HWSCHED_TEST_ROLE(hangs) {
    reportReady();
    for (;;) ::pause();
}

// Threads that never block: a stop has to catch each of them running.
HWSCHED_TEST_ROLE(spins) {
    for (int i = 0; i < 3; ++i) {
        std::thread([] {
            // The volatile counter makes each turn an access the compiler must keep, so the
            // endless loop is not removed.
            for (volatile unsigned turns = 0;; turns = turns + 1) {
            }
        }).detach();
    }
    reportReady();
    for (;;) ::pause();
}

class TestSupport : public MultiProcessTest {};

TEST_F(TestSupport, StopReturnsOnceEveryThreadOfTheChildHasStopped) {
    ChildProcess* child = spawnReady("spins");
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->stop());
    // Reads the thread states from /proc, a source apart from the waitid call that stop() relies
    // on.
    EXPECT_TRUE(allThreadsStopped(child->pid()));
    // SIGKILL ends a stopped process without a SIGCONT first.
    ASSERT_TRUE(child->kill(SIGKILL));
    ASSERT_TRUE(child->waitExit());
    // A child already reaped cannot be stopped.
    EXPECT_FALSE(child->stop());
}

TEST_F(TestSupport, ChildSeesTheTestsRegistryDirectoryAndItsArguments) {
    struct stat st;
    ASSERT_EQ(::lstat(registryDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Uses spawn because the waitReady inside spawnReady would consume the lines checked below.
    ChildProcess& child = spawn("echo", {"one", "two words"});
    EXPECT_EQ(child.readLine(), registryDir());
    EXPECT_EQ(child.readLine(), "arg one");
    EXPECT_EQ(child.readLine(), "arg two words");
    ASSERT_TRUE(child.waitReady());
    EXPECT_NE(child.pid(), ::getpid());
}

TEST_F(TestSupport, CommandsAndReportsTravelLineByLineUntilTheChildExits) {
    ChildProcess* child = spawnReady("echo");
    ASSERT_TRUE(child);
    // Both lines go out before either answer is read, so the child may receive them in one read
    // and must still split them.
    ASSERT_TRUE(child->sendLine("a"));
    ASSERT_TRUE(child->sendLine("b"));
    EXPECT_EQ(child->readLine(), "echo a");
    EXPECT_EQ(child->readLine(), "echo b");
    ASSERT_TRUE(child->sendLine("exit"));
    std::optional<int> status = child->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::describe(*status), "exit 7");
}

TEST_F(TestSupport, ClosingCommandsEndsTheChildsReadLoop) {
    ChildProcess* child = spawnReady("echo");
    ASSERT_TRUE(child);
    // The child sees end of file because the parent's write end is close-on-exec, so the child
    // holds no copy that would keep the pipe open.
    child->closeCommands();
    std::optional<int> status = child->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::describe(*status), "exit 0");
}

TEST_F(TestSupport, ChildThatExitsBeforeItIsReadyIsReportedAtOnce) {
    ChildProcess& child = spawn("fails_early");
    // The 60 seconds are not used up: the exit closes the report pipe, which ends the wait early.
    EXPECT_FALSE(child.waitReady(std::chrono::seconds(60)));
    std::optional<int> status = child.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::describe(*status), "exit 3");
}

TEST_F(TestSupport, WaitExitOnARunningChildEndsAtItsBound) {
    ChildProcess* child = spawnReady("hangs");
    ASSERT_TRUE(child);
    // No status means the child was not reaped, so its pid is still valid for the kill that
    // follows.
    EXPECT_FALSE(child->waitExit(std::chrono::milliseconds(20)));
    ASSERT_TRUE(child->kill(SIGKILL));
    std::optional<int> status = child->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::describe(*status), "killed by signal 9");
}

TEST(ChildProcessLifetime, DestroyingTheHolderKillsAndReapsTheChild) {
    pid_t pid;
    {
        ChildProcess child = ChildProcess::spawn("hangs");
        ASSERT_TRUE(child.waitReady());
        pid = child.pid();
    }
    // Reaped: the pid is no longer our child, not even a zombie.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(BoundedWaits, EventAndCounterEndOnTheirConditionOrTheirBound) {
    Event event;
    EXPECT_FALSE(event.waitFor(std::chrono::milliseconds(1)));
    std::thread notifier([&] { event.notify(); });
    EXPECT_TRUE(event.waitFor());
    notifier.join();

    Counter counter;
    std::thread arrivals([&] {
        for (int i = 0; i < 5; ++i) counter.arrive();
    });
    EXPECT_TRUE(counter.waitFor(5));
    arrivals.join();
    // Only five arrivals were made, so waiting for a sixth runs into the bound.
    EXPECT_FALSE(counter.waitFor(6, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace hwsched::testing
