// hwsched wait [--timeout DURATION] [--system] INSTANCE
#include "deadline.h"
#include "instance.h"
#include "subcommands.h"
#include "system_access.h"

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <thread>

namespace hwsched::cli {
namespace {

/* A registered instance that does not answer yet (busy, or refusing while it
 * starts) is asked again after this pause, so the wait does not spin. */
constexpr std::chrono::milliseconds kRetryPause{50};

struct WaitOptions {
    std::string instance;
    std::chrono::milliseconds timeout{};
};

int runWait(const WaitOptions& options) {
    const std::string instance = resolveInstance(options.instance);
    Watchdog watchdog("wait", options.timeout);
    // Looked for once: a wait in the wrong registry says so when it ends.
    std::string hint;
    if (registeredPid(instance, true) == 0) hint = otherRegistryHint(instance);
    for (;;) {
        const int32_t pid = registeredPid(instance);
        watchdog.waitingFor(pid == 0 ? "waiting for " + instance + " to be registered in " +
                                               registryDirectory() +
                                               (hint.empty() ? "" : " (" + hint + ")")
                                     : "waiting for " + instance + " (pid " +
                                               std::to_string(pid) + ") to answer");
        // Sleeps on the registry directory until the name is there, then
        // looks it up; null when it is there but does not answer yet.
        ndk::SpAIBinder binder(AServiceManager_waitForService(instance.c_str()));
        if (binder.get() != nullptr && AIBinder_ping(binder.get()) == STATUS_OK) break;
        if (errno == EINVAL) {
            std::cerr << "hwsched wait: '" << instance << "' is not a valid instance name\n";
            return kExitUsage;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    std::cout << instance << " answers (pid " << registeredPid(instance) << ")\n";
    return kExitOk;
}

}  // namespace

Subcommand addWaitCommand(CLI::App& app) {
    auto options = std::make_shared<WaitOptions>();
    CLI::App* command = app.add_subcommand(
            "wait", "Wait until an instance is registered and answers, then exit 0");
    addTimeoutOption(*command, &options->timeout);
    command->add_option("instance", options->instance,
                        "Instance name: a full name, or a short one such as 'default'")
            ->required();
    addSystemOption(*command);
    command->footer(std::string(kExitCodesHelp));
    return {command, [options] { return runWait(*options); }};
}

}  // namespace hwsched::cli
