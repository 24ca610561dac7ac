// hwsched demo: the reference service in a child process, each call once.
#include "call_request.h"
#include "call_runner.h"
#include "child_process.h"
#include "deadline.h"
#include "instance.h"
#include "subcommands.h"

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <android/binder_manager.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace hwsched::cli {
namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

/* How long the service may take to start and register: a cold start on a
 * loaded machine (sanitizer builds included) stays well below this. */
constexpr milliseconds kServiceStartBound{20000};
/* How long the one-way calls may stay in flight before the demo calls them
 * lost. They normally arrive within microseconds. */
constexpr milliseconds kOneWayArrivalBound{5000};
/* How long the service may take to unregister and exit after SIGTERM. */
constexpr milliseconds kServiceStopBound{10000};
/* The whole demo's bound unless --timeout says otherwise: the start and stop
 * bounds above with room for the calls, so that it is the calls, which have
 * no bound of their own, that it catches. */
constexpr milliseconds kDemoTimeout{60000};

/* What the demo made that must not outlive it when its --timeout passes and
 * the process ends at once: the service's child process and the temporary
 * registry directory. */
class Leftovers {
  public:
    /* Starts the child under the lock that clear() takes, so that a child
     * is either known to clear() or not started at all. */
    std::optional<ChildProcess> spawnChild(const std::vector<std::string>& argv,
                                           std::string* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cleared_) return std::nullopt;  // the process is ending
        std::optional<ChildProcess> child = ChildProcess::spawn(argv, true, error);
        if (child) child_ = child->pid();
        return child;
    }
    void childReaped() {
        std::lock_guard<std::mutex> lock(mutex_);
        child_ = 0;
    }
    /* Makes the temporary directory under the same lock, for the same
     * reason. */
    std::optional<TempDir> makeDirectory(const std::string& prefix, std::string* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cleared_) return std::nullopt;  // the process is ending
        std::optional<TempDir> made = TempDir::make(prefix, error);
        if (made) directory_ = made->path();
        return made;
    }
    /* Kills and reaps the child, then removes the directory; nothing more
     * is made after it. */
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        cleared_ = true;
        if (child_ > 0 && ::kill(child_, SIGKILL) == 0) (void)::waitpid(child_, nullptr, 0);
        // Another thread may be making the registry inside it at this moment
        // (a lookup makes a missing registry directory): a removal that
        // found the directory not empty at its end is made again. Once the
        // temporary directory is gone nothing makes it again.
        std::error_code ignored;
        for (int attempt = 0; attempt < 3 && !directory_.empty() &&
                              std::filesystem::symlink_status(directory_, ignored).type() !=
                                      std::filesystem::file_type::not_found;
             ++attempt) {
            std::filesystem::remove_all(directory_, ignored);
        }
    }

  private:
    std::mutex mutex_;  // child_, directory_, cleared_
    bool cleared_ = false;
    pid_t child_ = 0;
    std::string directory_;
};

/* A failed step: its one-line reason. */
struct Failure {
    std::string reason;
};

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

/* Waits, bounded, for the child to register; fails early when it exits. */
[[nodiscard]] std::optional<Failure> waitForService(ChildProcess& child,
                                                    const std::string& instance,
                                                    ndk::SpAIBinder* binder) {
    const auto deadline = steady_clock::now() + kServiceStartBound;
    while (true) {
        // getService itself waits a few seconds for the registration.
        const auto asked = steady_clock::now();
        binder->set(AServiceManager_getService(instance.c_str()));
        if (binder->get() != nullptr) return std::nullopt;
        if (std::optional<int> status = child.exited()) {
            return Failure{"the service exited before it registered (" +
                           describeWaitStatus(*status) + ")"};
        }
        if (steady_clock::now() >= deadline) {
            return Failure{"the service did not register as " + instance + " within " +
                           std::to_string(kServiceStartBound.count() / 1000) + " s"};
        }
        // Should getService answer at once, do not spin on it.
        if (steady_clock::now() - asked < milliseconds(10))
            std::this_thread::sleep_for(milliseconds(10));
    }
}

void printCall(const CallRequest& request, const CallOutcome& outcome) {
    const double micros = std::chrono::duration<double, std::micro>(outcome.elapsed).count();
    std::printf("  %-44s -> %s  [%.1f us]\n", describeCall(request).c_str(),
                describeOutcome(outcome).c_str(), micros);
}

/* The one-way calls reach the service on their own schedule; a later summary
 * shows them once they have run. */
[[nodiscard]] std::optional<Failure> checkOneWayCallsArrived(ISchedAidlInterface& target) {
    const auto deadline = steady_clock::now() + kOneWayArrivalBound;
    milliseconds pause{1};
    while (true) {
        std::string answer;
        ndk::ScopedAStatus status = target.get_sched_data("summary", &answer);
        if (!status.isOk()) {
            return Failure{"get_sched_data(\"summary\") failed: " +
                           describeStatus(statusParts(status.get()))};
        }
        const nlohmann::json summary = nlohmann::json::parse(answer, nullptr, false);
        if (summary.is_discarded()) return Failure{"the summary is not JSON: " + answer};
        const auto reports = summary.value("time_reports", 0);
        const auto messages = summary.value("messages", 0);
        if (reports >= 1 && messages >= 1) {
            std::printf(
                    "one-way calls arrived: get_sched_data(\"summary\") counts %d time report(s) "
                    "and %d message(s); latest message %s\n",
                    reports, messages, jsonText(summary["latest_message"]).c_str());
            return std::nullopt;
        }
        if (steady_clock::now() >= deadline) {
            return Failure{"the one-way calls did not reach the service within " +
                           std::to_string(kOneWayArrivalBound.count() / 1000) +
                           " s (summary: " + answer + ")"};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds(100));
    }
}

[[nodiscard]] std::optional<Failure> demo(Watchdog& watchdog, Leftovers& leftovers) {
    // A configured registry may hold a service of its own under "default".
    const char* configured = ::getenv("HWSCHED_REGISTRY_DIR");
    std::optional<TempDir> registry;
    std::string instance = defaultInstance();
    std::string error;
    if (configured != nullptr && *configured != '\0') {
        instance = resolveInstance("demo-" + std::to_string(::getpid()));
        std::printf("registry %s (HWSCHED_REGISTRY_DIR)\n", configured);
    } else {
        std::optional<TempDir> made = leftovers.makeDirectory("hwsched-demo-", &error);
        if (!made) return Failure{error};
        registry.emplace(std::move(*made));
        // The registry is a directory inside the temporary one, which the
        // runtime makes: it makes no missing parents of a configured
        // directory, so once the timeout's clean-up has removed the
        // temporary directory, a lookup under way cannot make it again.
        // Before the first binder call, so that this process and the child
        // both use it.
        const std::string path = registry->path() + "/registry";
        ::setenv("HWSCHED_REGISTRY_DIR", path.c_str(), 1);
        std::printf("registry %s (temporary)\n", path.c_str());
    }

    const std::string self = selfPath();
    if (self.empty()) return Failure{"cannot find this program's own path in /proc/self/exe"};
    std::optional<ChildProcess> child =
            leftovers.spawnChild({self, "serve", "--instance", instance}, &error);
    if (!child) return Failure{error};

    watchdog.waitingFor("for the service to register");
    ndk::SpAIBinder binder;
    if (std::optional<Failure> failure = waitForService(*child, instance, &binder)) return failure;
    std::shared_ptr<ISchedAidlInterface> target = ISchedAidlInterface::fromBinder(binder);
    if (target == nullptr)
        return Failure{instance + " does not serve " + ISchedAidlInterface::descriptor};
    std::printf("service pid %d serves %s (remote: %s)\n", child->pid(), instance.c_str(),
                target->isRemote() ? "yes" : "no");

    const std::vector<CallRequest> calls = {
            CurTimeCall{1766400000000, "demo-clock", 1},
            SchedMsgCall{2, "hello from the demo", 42},
            GetSchedDataCall{"summary"},
            VersionCall{},
            HashCall{},
    };
    for (const CallRequest& call : calls) {
        watchdog.waitingFor("for " + describeCall(call) + " to answer");
        const CallOutcome outcome = makeCall(*target, call);
        printCall(call, outcome);
        if (!outcome.ok)
            return Failure{describeCall(call) + " failed: " + describeStatus(outcome.status)};
        if (std::holds_alternative<VersionCall>(call) &&
            outcome.number != ISchedAidlInterface::version) {
            return Failure{"the service reports version " + std::to_string(*outcome.number) +
                           ", not " + std::to_string(ISchedAidlInterface::version)};
        }
        if (std::holds_alternative<HashCall>(call) && outcome.text != ISchedAidlInterface::hash) {
            return Failure{"the service reports hash " + jsonText(*outcome.text) + ", not " +
                           ISchedAidlInterface::hash};
        }
    }
    watchdog.waitingFor("for the one-way calls to arrive");
    if (std::optional<Failure> failure = checkOneWayCallsArrived(*target)) return failure;

    watchdog.waitingFor("for the service to stop");
    const std::optional<int> status = child->stop(SIGTERM, kServiceStopBound);
    if (status) leftovers.childReaped();
    if (!status) {
        return Failure{"the service did not stop within " +
                       std::to_string(kServiceStopBound.count() / 1000) + " s of SIGTERM"};
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return Failure{"the service stopped with " + describeWaitStatus(*status)};
    }
    std::printf("service stopped on SIGTERM (exit status 0)\n");
    return std::nullopt;
}

int runDemo(milliseconds timeout) {
    Leftovers leftovers;  // outlives the watchdog, which may clear it
    std::optional<Failure> failure;
    {
        Watchdog watchdog("demo", timeout, [&leftovers] { leftovers.clear(); });
        failure = demo(watchdog, leftovers);
    }
    std::fflush(stdout);
    if (failure) {
        std::cerr << "hwsched demo: " << failure->reason << "\n";
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

Subcommand addDemoCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
            "demo",
            "Start the reference service in a child process, call each operation once, "
            "stop it");
    auto timeout = std::make_shared<milliseconds>();
    addTimeoutOption(*command, timeout.get(),
                     "Give up after DURATION (10s, 500ms, 2m...), stop the service and exit "
                     "with status 4",
                     kDemoTimeout);
    return {command, [timeout] { return runDemo(*timeout); }};
}

}  // namespace hwsched::cli
