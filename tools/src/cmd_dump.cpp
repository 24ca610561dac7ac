// hwsched dump [--instance NAME] [ARGS...]
#include "deadline.h"
#include "instance.h"
#include "status_text.h"
#include "subcommands.h"

#include <android/binder_ibinder.h>

#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

struct DumpOptions {
    std::string instance = "default";
    std::chrono::milliseconds timeout{};
    std::vector<std::string> args;
};

int runDump(const DumpOptions& options) {
    const std::string instance = resolveInstance(options.instance);
    Watchdog watchdog("dump", options.timeout);
    watchdog.waitingFor(lookupText(instance));
    FoundService found = findService(instance);
    if (found.binder.get() == nullptr) {
        std::cerr << "hwsched dump: " << found.error << "\n";
        return found.exit_code;
    }
    const ndk::SpAIBinder& binder = found.binder;
    std::vector<const char*> args;
    for (const std::string& arg : options.args) args.push_back(arg.c_str());
    // The service writes to the same descriptor; nothing of ours may follow
    // its text out of order.
    std::cout.flush();
    std::fflush(stdout);
    watchdog.waitingFor("waiting for the dump of " + instance);
    const binder_status_t status = AIBinder_dump(binder.get(), STDOUT_FILENO, args.data(),
                                                 static_cast<uint32_t>(args.size()));
    if (status != STATUS_OK) {
        // The service writes into our standard output itself, and a write
        // that fails comes back as the dump's status: its errno. EPIPE, a
        // reader that went away, is STATUS_DEAD_OBJECT by number, so only a
        // service that no longer answers has died.
        watchdog.waitingFor("waiting for " + instance + " to answer a ping after its dump");
        const bool alive = AIBinder_ping(binder.get()) == STATUS_OK;
        if (!alive) {
            std::cerr << "hwsched dump: " << instance << " ended during its dump ("
                      << describeTransportStatus(status) << ")\n";
        } else if (status == -EPIPE || status == -EBADF) {
            // A reader that went away, or a standard output that is closed
            // (the tool holds /dev/null read-only in its place).
            std::cerr << "hwsched dump: cannot write the dump of " << instance
                      << " to standard output: " << describeErrno(-status) << "\n";
        } else {
            std::cerr << "hwsched dump: " << instance
                      << " failed to dump: " << describeTransportStatus(status) << "\n";
        }
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

Subcommand addDumpCommand(CLI::App& app) {
    auto options = std::make_shared<DumpOptions>();
    CLI::App* command = app.add_subcommand(
            "dump", "Write a service's dump (its state as text) to standard output");
    addInstanceOption(*command, &options->instance);
    addTimeoutOption(*command, &options->timeout);
    command->add_option("args", options->args, "Arguments passed to the service's dump");
    return {command, [options] { return runDump(*options); }};
}

}  // namespace hwsched::cli
