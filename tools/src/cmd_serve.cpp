// hwsched serve [--instance NAME] [--threads N]
#include "instance.h"
#include "reference_service.h"
#include "status_text.h"
#include "subcommands.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

/* Pool threads beyond the number of cores only wait; this bound keeps a typo
 * from starting thousands of threads. */
constexpr uint32_t kMaxServeThreads = 64;
/* Enough for a few concurrent two-way calls without idling many threads. */
constexpr uint32_t kDefaultServeThreads = 4;

struct ServeOptions {
    std::string instance = "default";
    uint32_t threads = kDefaultServeThreads;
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

    // Dumps write to a descriptor that the client chose; a reader that goes
    // away early must fail that write (EPIPE), not kill the service.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string instance = resolveInstance(options.instance);
    if (!ABinderProcess_setThreadPoolMaxThreadCount(options.threads)) {
        std::cerr << "hwsched serve: the thread pool has already started\n";
        return kExitFailure;
    }
    ABinderProcess_startThreadPool();

    auto service = ndk::SharedRefBase::make<reference::ReferenceService>();
    const binder_exception_t added =
            AServiceManager_addService(service->asBinder().get(), instance.c_str());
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
    const binder_exception_t removed = AServiceManager_removeService(instance.c_str());
    if (removed != EX_NONE) {
        std::cerr << "hwsched serve: cannot unregister " << instance << ": "
                  << exceptionName(removed) << "\n";
        return kExitFailure;
    }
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
    command->add_option("--threads", options->threads, "Most binder pool threads")
            ->check(CLI::Range(1u, kMaxServeThreads))
            ->capture_default_str();
    return {command, [options] { return runServe(*options); }};
}

}  // namespace hwsched::cli
