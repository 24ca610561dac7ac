// hwsched serve [--instance NAME] [--threads N]
#include "instance.h"
#include "reference_service.h"
#include "status_text.h"
#include "subcommands.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <hwsched/binder_service.h>
#include <hwsched/log.h>

#include "system_access.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

namespace hwsched::cli {
namespace {

/* As the platform writes a priority on standard error. */
const char* priorityName(int priority) {
    switch (priority) {
        case AHWSCHED_LOG_CRITICAL: return "fatal";
        case AHWSCHED_LOG_ERROR: return "error";
        case AHWSCHED_LOG_WARNING: return "warning";
        case AHWSCHED_LOG_INFO: return "info";
        default: return "debug";
    }
}

/* Pool threads beyond the number of cores only wait; this bound keeps a typo
 * from starting thousands of threads. */
constexpr uint32_t kMaxServeThreads = 64;
/* Enough for a few concurrent two-way calls without idling many threads. */
constexpr uint32_t kDefaultServeThreads = 4;

struct ServeOptions {
    std::string instance = "default";
    uint32_t threads = kDefaultServeThreads;
    std::string user;
};

int runServe(const ServeOptions& options) {
    // Blocked before any thread exists, so that every thread the platform
    // starts inherits the mask and the signals wait for sigwait below: the
    // shutdown then runs on an ordinary thread, not in a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (const int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0) {
        std::cerr << "hwsched serve: cannot block SIGINT and SIGTERM: " << std::strerror(error)
                  << "\n";
        return kExitFailure;
    }

    // Set-up done: from here the service runs as its account, which the
    // system registry's name belongs to.
    std::string refusal;
    if (!becomeUser(options.user, &refusal)) {
        std::cerr << "hwsched serve: " << refusal << "\n";
        return kExitFailure;
    }

    // Dumps write to a descriptor that the client chose; a reader that goes
    // away early must fail that write (EPIPE), not kill the service.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string instance = resolveInstance(options.instance);
    if (!ABinderProcess_setThreadPoolMaxThreadCount(options.threads)) {
        std::cerr << "hwsched serve: the thread pool has already started\n";
        return kExitFailure;
    }
    // The platform's lines of the set-up are held back: a refused
    // registration is then said once, in the registry's own words, and not
    // after what follows from it (a pool that cannot listen there either).
    std::vector<std::pair<int, std::string>> lines;
    (void)AHwschedLog_setCallback(
            [](int priority, const char* message, void* held) {
                static_cast<std::vector<std::pair<int, std::string>>*>(held)->emplace_back(priority,
                                                                                          message);
            },
            &lines);
    ABinderProcess_startThreadPool();
    auto service = ndk::SharedRefBase::make<reference::ReferenceService>();
    const binder_exception_t added =
            AServiceManager_addService(service->asBinder().get(), instance.c_str());
    (void)AHwschedLog_setCallback(nullptr, nullptr);
    const bool refused = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.second.rfind("cannot register ", 0) == 0;
    });
    for (const auto& [priority, message] : lines) {
        if (added == EX_NONE || !refused) {
            std::cerr << "hwsched: " << priorityName(priority) << ": " << message << "\n";
        } else if (message.rfind("cannot register ", 0) == 0) {
            std::cerr << "hwsched serve: " << message << "\n";
        }
    }
    if (added != EX_NONE && refused) return kExitFailure;
    if (added != EX_NONE) {
        // EX_ILLEGAL_STATE also covers a registry that cannot be used; only
        // a live holder makes it a name already taken.
        ndk::SpAIBinder holder(added == EX_ILLEGAL_STATE
                                       ? AServiceManager_checkService(instance.c_str())
                                       : nullptr);
        std::cerr << "hwsched serve: cannot register " << instance << ": " << exceptionName(added)
                  << (holder.get() != nullptr        ? " (a live process already serves it)"
                      : added == EX_ILLEGAL_ARGUMENT ? " (not a valid instance name)"
                                                     : "")
                  << "\n";
        return kExitFailure;
    }
    std::cout << "serving " << instance << " (pid " << getpid() << ", " << options.threads
              << " threads); stop with SIGINT or SIGTERM" << std::endl;

    int signal_number = 0;
    if (const int error = sigwait(&stop_signals, &signal_number); error != 0) {
        std::cerr << "hwsched serve: sigwait failed: " << std::strerror(error) << "\n";
    }
    // Withdraws the name and tells a service manager that this is a stop.
    AHwschedProcess_stop();
    std::cout << "stopped on " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM")
              << "; unregistered " << instance << std::endl;
    return kExitOk;
}

}  // namespace

Subcommand addServeCommand(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* command = app.add_subcommand(
            "serve", "Run the reference service until SIGINT or SIGTERM, then unregister it");
    addInstanceOption(*command, &options->instance);
    command->add_option("--user", options->user,
                        "Serve as this user (name or uid): root drops to it after set-up");
    command->add_option("--threads", options->threads, "Most binder pool threads")
            ->check(CLI::Range(1u, kMaxServeThreads))
            ->capture_default_str();
    return {command, [options] { return runServe(*options); }};
}

}  // namespace hwsched::cli
