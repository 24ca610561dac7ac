/*
 * The interface library's load and unload steps, watched from a fresh child
 * process (load_probe) that opens the library with dlopen behind the
 * platform recorder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kDefine =
        "define vendor.zelto.hardware.hwsched.ISchedAidlInterface "
        "hash=c2816c5eaacfdb19a786ac0b4395a571b0af25f3";
const std::string kHashDestroyedLate =
        "default destroyed hash=c2816c5eaacfdb19a786ac0b4395a571b0af25f3";

/* Generous for a loaded machine under a sanitizer; a hang fails the test. */
constexpr std::chrono::milliseconds kProbeBound{20000};

struct ProbeRun {
    bool exited = false;
    int exitCode = -1;
    std::vector<std::string> lines;  // stdout
    std::string errors;              // stderr
};

/* Reads both pipes to their end or until the bound; kills the child if the
 * bound passes, and always reaps it. */
ProbeRun runProbe(const std::vector<std::string>& steps, bool failClassDefine = false) {
    std::vector<std::string> args = {HWSCHED_LOAD_PROBE, HWSCHED_INTERFACE_LIBRARY,
                                     HWSCHED_SERVICE_MODULE};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("HWSCHED_RECORDER_", 0) != 0) envStrings.emplace_back(*e);
    }
    if (failClassDefine) envStrings.emplace_back("HWSCHED_RECORDER_FAIL_CLASS_DEFINE=1");
    std::vector<char*> envp;
    for (std::string& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    ProbeRun run;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }

    std::string stdoutText;
    const auto deadline = std::chrono::steady_clock::now() + kProbeBound;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&stdoutText, &run.errors};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    if (open > 0) kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && open == 0 && WIFEXITED(status)) {
        run.exited = true;
        run.exitCode = WEXITSTATUS(status);
    }

    size_t start = 0;
    for (size_t end; (end = stdoutText.find('\n', start)) != std::string::npos; start = end + 1) {
        run.lines.push_back(stdoutText.substr(start, end - start));
    }
    return run;
}

#define EXPECT_CLEAN_EXIT(run)                 \
    do {                                       \
        EXPECT_TRUE((run).exited);             \
        EXPECT_EQ((run).exitCode, 0);          \
        EXPECT_EQ((run).errors, "");           \
    } while (0)

using Lines = std::vector<std::string>;

TEST(LibraryLoad, FillsHashThenDefinesClassThenSetsDumpAndShellCommand) {
    ProbeRun run = runProbe({"library"});
    EXPECT_CLEAN_EXIT(run);
    EXPECT_EQ(run.lines, (Lines{kDefine + " -> class", "setOnDump", "setHandleShellCommand",
                                "exit"}));
}

TEST(LibraryLoad, FailedClassDefinitionIsSilentAndLoadingGoesOn) {
    // The library loads without a word, sets no callbacks on the null class,
    // still registers the release of default_impl, and a stub then has no
    // binder rather than a crash: nothing is marked, no weak reference made
    // (the stub's destructor releases its empty one).
    ProbeRun run = runProbe({"library", "install-default", "stub-binder"}, true);
    EXPECT_CLEAN_EXIT(run);
    EXPECT_EQ(run.lines,
              (Lines{kDefine + " -> null", "default installed", "new null", "weakDelete null",
                     "stub no binder", "exit", kHashDestroyedLate}));
}

TEST(LibraryUnload, DefaultHeldOnlyByLibraryGoesBeforeHash) {
    // default_impl is the last owner: the object goes when the library is
    // unloaded (at exit), and it still reads hash intact then.
    ProbeRun run = runProbe({"library", "install-default"});
    EXPECT_CLEAN_EXIT(run);
    EXPECT_EQ(run.lines, (Lines{kDefine + " -> class", "setOnDump", "setHandleShellCommand",
                                "default installed", "exit", kHashDestroyedLate}));
}

TEST(LibraryLoad, HashSharedWithAnotherModuleIsFilledOnce) {
    // The declaration module fills hash; the library finds it filled, shares
    // the same object and text, and leaves it untouched. A second fill or a
    // second destruction would also show at exit under the sanitizers.
    ProbeRun run = runProbe({std::string("declaration=") + HWSCHED_DECLARATION_MODULE, "library",
                             "same-hash", "install-default"});
    EXPECT_CLEAN_EXIT(run);
    EXPECT_EQ(run.lines,
              (Lines{"declaration hash=c2816c5eaacfdb19a786ac0b4395a571b0af25f3",
                     kDefine + " -> class", "setOnDump", "setHandleShellCommand", "one hash",
                     "default installed", "exit", kHashDestroyedLate}));
}

}  // namespace
