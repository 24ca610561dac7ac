/*
 * Checks where a log line goes and what form it takes: standard error by default, or the callback
 * set with AHwschedLog_setCallback while one is in place. Standard error, JOURNAL_STREAM and the
 * callback belong to the whole process, so small scoped helpers swap them in and put them back
 * when they are destroyed. The order of scopes therefore carries meaning: a capture must exist
 * before its journal value can be computed, and a Collector must be gone before lines reach
 * standard error again. Tests that need both open the capture first and the Collector in an inner
 * block.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/binder.h"
#include "registry/directory.h"

namespace {

using hwsched::log::Priority;

// Points standard error at a temporary file for the fixture's lifetime;
// text() is what was written to it so far.
class StderrCapture {
public:
    StderrCapture() {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char path[] = "/tmp/hwsched-log-test-XXXXXX";
        // The name is removed at once; the open descriptor keeps the file and its inode alive, so
        // nothing is left in /tmp even if the test crashes.
        file_ = ::mkstemp(path);
        ::unlink(path);
        // Holds on to the real standard error, because the dup2 that follows closes descriptor 2's
        // old target and the destructor needs it back.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    // A copy would restore and close the same descriptors a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::string out;
        char buffer[4096];
        ssize_t n;
        // Descriptor 2 and file_ share one file offset, which each write to standard error moves
        // forward. pread takes its own position, so text() starts from 0 and leaves the offset
        // alone, and may be called between writes. The loop ends at end of file or on an error.
        for (off_t at = 0; (n = ::pread(file_, buffer, sizeof(buffer), at)) > 0; at += n) out.append(buffer, n);
        return out;
    }
    // JOURNAL_STREAM's value for this file.
    std::string journalStream() const {
        struct stat st;
        ::fstat(file_, &st);
        // Device and inode in decimal with a colon between: device 38 and inode 1234 give
        // "38:1234".
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

// Sets or clears JOURNAL_STREAM for one test, restoring what was there.
class JournalStream {
public:
    explicit JournalStream(const char* value) {
        // The value is copied because a later setenv may invalidate the pointer getenv returned.
        // hadOld_ tells a variable that was set to an empty value from one that was not set, which
        // old_ alone cannot.
        if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old, hadOld_ = true;
        if (value != nullptr) ::setenv("JOURNAL_STREAM", value, 1);
        else ::unsetenv("JOURNAL_STREAM");
    }
    ~JournalStream() {
        if (hadOld_) ::setenv("JOURNAL_STREAM", old_.c_str(), 1);
        else ::unsetenv("JOURNAL_STREAM");
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

// Collects the lines the callback is given; the callback is removed again
// when the collector goes.
struct Collected {
    int priority;
    std::string message;
};
class Collector {
public:
    // The object's own address is the cookie, so it must stay where it is while the callback is
    // installed; deleting the copy operations also rules out moves.
    Collector() { EXPECT_EQ(AHwschedLog_setCallback(&Collector::take, this), STATUS_OK); }
    ~Collector() { EXPECT_EQ(AHwschedLog_setCallback(nullptr, nullptr), STATUS_OK); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // logging.
    std::vector<Collected> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // mutex_ does not guard this: set or clear it only while no other thread is logging.
    std::function<void()> during;  // run inside the callback, when set

private:
    static void take(int priority, const char* message, void* cookie) {
        auto* self = static_cast<Collector*>(cookie);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // The text is copied into a std::string here, so the collector does not depend on the
            // message pointer after take returns.
            self->lines_.push_back({priority, message});
        }
        // Runs after the lock is released. A line logged from here that came back to take would
        // otherwise lock the same non-recursive mutex twice and hang, where the test wants to see
        // a wrong count.
        if (self->during) self->during();
    }
    std::mutex mutex_;
    std::vector<Collected> lines_;
};

TEST(LogToStderr, EachLineHasThePrefixAndItsPriorityInTheJournalsFormOnlyWhenStderrIsTheJournal) {
    struct Case {
        const char* what;
        // A function and not a string, because the matching value depends on the captured file's
        // device and inode, which exist only once the capture does.
        std::function<std::string(const StderrCapture&)> journalStream;  // empty: unset
        Priority priority;
        const char* expected;
    };
    // In the journal's form the number in angle brackets is the syslog level, 3 for an error and 2
    // for a critical condition, and it replaces the word: kError gives "<3>hwsched: ..." there and
    // "hwsched: error: ..." elsewhere. The last three cases have the variable set to something
    // other than this file's exact value, and must fall back to the plain form.
    const std::vector<Case> cases = {
            {"no journal", nullptr, Priority::kError, "hwsched: error: directory /x refused\n"},
            {"no journal, warning", nullptr, Priority::kWarning, "hwsched: warning: directory /x refused\n"},
            {"no journal, about to abort", nullptr, Priority::kCritical, "hwsched: fatal: directory /x refused\n"},
            {"stderr is the journal", [](const StderrCapture& c) { return c.journalStream(); }, Priority::kError,
             "<3>hwsched: directory /x refused\n"},
            {"stderr is the journal, about to abort", [](const StderrCapture& c) { return c.journalStream(); },
             Priority::kCritical, "<2>hwsched: directory /x refused\n"},
            // Standard error redirected away from the journal: the variable
            // was inherited and names another file.
            {"the journal is another file", [](const StderrCapture& c) { return c.journalStream() + "1"; },
             Priority::kError, "hwsched: error: directory /x refused\n"},
            {"malformed", [](const StderrCapture& c) { return c.journalStream() + "x"; }, Priority::kError,
             "hwsched: error: directory /x refused\n"},
            {"no inode", [](const StderrCapture&) { return std::string("12"); }, Priority::kError,
             "hwsched: error: directory /x refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        {
            StderrCapture capture;
            // Computed after standard error is redirected, from the very file it now points at.
            // The test on c.journalStream keeps an empty function, which would throw when called,
            // from being called.
            const std::string value = c.journalStream ? c.journalStream(capture) : std::string();
            JournalStream journal(c.journalStream ? value.c_str() : nullptr);
            hwsched::log::write(c.priority, "directory %s refused", "/x");
            // Taken while the capture is alive; the comparison then runs with standard error and
            // the variable already restored.
            text = capture.text();
        }
        EXPECT_EQ(text, c.expected);
    }
}

TEST(LogMessages, ControlCharactersCannotMakeALineOfTheirOwnAndLongMessagesAreCutOnACharacter) {
    Collector collector;
    // A name from the environment or a peer that tries to forge a journal
    // line of its own priority.
    hwsched::log::write(Priority::kError, "cannot use %s", "/x\n<2>hwsched: forged\t\x7f");
    // Cut at the bound, which falls inside a two-byte character.
    const std::string longName = std::string(hwsched::log::kMaxMessage - 1, 'a') + "\xc3\xa9" + "tail";
    hwsched::log::write(Priority::kWarning, "%s", longName.c_str());

    const std::vector<Collected> lines = collector.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, AHWSCHED_LOG_ERROR);
    // Newline, tab and 0x7f each become one '?', so the forged "<2>" stays in the middle of a
    // line, where it is not read as a priority.
    EXPECT_EQ(lines[0].message, "cannot use /x?<2>hwsched: forged??");
    EXPECT_EQ(lines[1].priority, AHWSCHED_LOG_WARNING);
    // The kMaxMessage - 1 letters leave room for one byte, but the next character takes two (c3
    // a9). Keeping only c3 would end the message in broken UTF-8, so the whole character goes and
    // the result is one byte under the bound.
    EXPECT_EQ(lines[1].message, std::string(hwsched::log::kMaxMessage - 1, 'a'));
}

TEST(LogCallback, TakesEveryLineWholeFromManyThreadsAndNothingGoesToStderrUntilItIsRemoved) {
    StderrCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    {
        Collector collector;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLinesEach; ++i) hwsched::log::write(Priority::kInfo, "thread %d line %d", t, i);
            });
        }
        for (std::thread& thread : threads) thread.join();
        const std::vector<Collected> lines = collector.lines();
        // 4 threads of 200 lines make 800. The join above means no write is still running when the
        // lines are copied.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
        // next[t] is the line number due from thread t. Lines of different threads may mix freely,
        // but a lost, repeated or swapped line within one thread breaks its count.
        std::vector<int> next(kThreads, 0);
        for (const Collected& line : lines) {
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(line.message.c_str(), "thread %d line %d", &t, &i), 2) << line.message;
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(i, next[t]++) << "a thread's lines arrive in its order";
            EXPECT_EQ(line.priority, AHWSCHED_LOG_INFO);
        }
        // Checked while the collector is still installed, so it covers the time in which the
        // callback takes the lines.
        EXPECT_EQ(capture.text(), "");
    }
    hwsched::log::write(Priority::kError, "after");
    EXPECT_EQ(capture.text(), "hwsched: error: after\n");
}

TEST(LogCallback, InsideTheCallbackTheCallbackCannotBeReplacedAndTheLinesItCausesGoToStderr) {
    StderrCapture capture;
    // Starts as STATUS_OK so that the check at the end also fails if the callback never ran.
    binder_status_t replaced = STATUS_OK;
    {
        Collector collector;
        // Runs inside take, on the thread that logs "outside": it first tries to remove the
        // callback and then logs a line of its own, which must not re-enter take.
        collector.during = [&] {
            replaced = AHwschedLog_setCallback(nullptr, nullptr);
            hwsched::log::write(Priority::kWarning, "from inside");
        };
        hwsched::log::write(Priority::kError, "outside");
        // Cleared so that "still" is only collected and does not log from inside a second time.
        collector.during = nullptr;
        EXPECT_EQ(collector.lines().size(), 1u) << "the line from inside did not come back to the callback";
        // The refused call changed nothing: the callback still takes lines.
        hwsched::log::write(Priority::kError, "still");
        EXPECT_EQ(collector.lines().size(), 2u);
    }
    EXPECT_EQ(replaced, STATUS_INVALID_OPERATION);
    // Just the inner line: "outside" and "still" went to the callback, so neither may show up
    // here.
    EXPECT_EQ(capture.text(), "hwsched: warning: from inside\n");
}

// When AHwschedLog_setCallback returns, the callback it replaced has
// returned on every thread, so its cookie may be freed. The callback here
// holds on (up to a bound) until the replacing call has returned: with the
// promise kept, that call can only return once the bound has passed and the
// callback has finished.
TEST(LogCallback, ReplacingItWaitsForCallsInProgress) {
    std::atomic<bool> inCallback{false};
    std::atomic<bool> replaceReturned{false};
    std::atomic<bool> callbackFinished{false};
    std::atomic<bool> finishedBeforeReplaceReturned{false};
    // Only a lambda without captures converts to a plain function pointer, so the flags reach the
    // callback through the cookie.
    struct State {
        std::atomic<bool>* in;
        std::atomic<bool>* replaceReturned;
        std::atomic<bool>* finished;
    } state{&inCallback, &replaceReturned, &callbackFinished};
    auto callback = [](int, const char*, void* cookie) {
        auto* s = static_cast<State*>(cookie);
        s->in->store(true);
        // The bound prevents a deadlock in the correct case, where the callback waits for the
        // replacing call to return and that call waits for the callback.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!s->replaceReturned->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        s->finished->store(true);
    };
    ASSERT_EQ(AHwschedLog_setCallback(callback, &state), STATUS_OK);
    // The slow callback runs on a thread of its own, so the main thread can ask for the
    // replacement while the call is in progress.
    std::thread writer([] { hwsched::log::write(Priority::kInfo, "slow"); });
    while (!inCallback.load()) std::this_thread::yield();
    ASSERT_EQ(AHwschedLog_setCallback(nullptr, nullptr), STATUS_OK);
    // Must be read before replaceReturned is set. Setting it lets the callback finish, and a read
    // after that could be true even if the call had not waited.
    finishedBeforeReplaceReturned = callbackFinished.load();
    replaceReturned = true;
    writer.join();
    EXPECT_TRUE(finishedBeforeReplaceReturned);
}

TEST(LogCallSites, ARefusedRegistryDirectoryIsAnErrorLine) {
    Collector collector;
    const char* old = std::getenv(hwsched::registry::kRegistryDirVariable);
    // Copied before the setenv that follows, which may invalidate the pointer; old itself is later
    // used only to tell whether the variable was set.
    const std::string saved = old != nullptr ? old : "";
    ::setenv(hwsched::registry::kRegistryDirVariable, "relative/dir", 1);
    EXPECT_FALSE(hwsched::registry::resolveRegistryDirectory().ok());
    if (old != nullptr) ::setenv(hwsched::registry::kRegistryDirVariable, saved.c_str(), 1);
    else ::unsetenv(hwsched::registry::kRegistryDirVariable);

    // The environment is already restored here, so an ASSERT that leaves the test early cannot
    // pass the relative directory on to later tests.
    const std::vector<Collected> lines = collector.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, AHWSCHED_LOG_ERROR);
    EXPECT_NE(lines[0].message.find("must be an absolute path, not 'relative/dir'"), std::string::npos)
            << lines[0].message;
}

TEST(LogCallSitesDeathTest, ABrokenInvariantIsAFatalLineBeforeTheAbort) {
    // The statement runs in a child process, and the pattern is searched for in what the child
    // wrote to standard error. No Collector is installed, since it would take the line away from
    // there.
    EXPECT_DEATH(hwsched::core::fatal("the count went below zero"), "hwsched: fatal: the count went below zero\n");
}

}  // namespace
