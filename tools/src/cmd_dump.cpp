// hwsched dump [--instance NAME] [ARGS...]
#include "instance.h"
#include "status_text.h"
#include "subcommands.h"

#include <android/binder_ibinder.h>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

struct DumpOptions {
    std::string instance = "default";
    std::vector<std::string> args;
};

int runDump(const DumpOptions& options) {
    const std::string instance = resolveInstance(options.instance);
    std::string error;
    ndk::SpAIBinder binder = findService(instance, &error);
    if (binder.get() == nullptr) {
        std::cerr << "hwsched dump: " << error << "\n";
        return kExitFailure;
    }
    std::vector<const char*> args;
    for (const std::string& arg : options.args) args.push_back(arg.c_str());
    // The service writes to the same descriptor; nothing of ours may follow
    // its text out of order.
    std::cout.flush();
    std::fflush(stdout);
    const binder_status_t status = AIBinder_dump(binder.get(), STDOUT_FILENO, args.data(),
                                                 static_cast<uint32_t>(args.size()));
    if (status != STATUS_OK) {
        std::cerr << "hwsched dump: " << instance
                  << " failed to dump: " << describeTransportStatus(status) << "\n";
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
    command->add_option("args", options->args, "Arguments passed to the service's dump");
    return {command, [options] { return runDump(*options); }};
}

}  // namespace hwsched::cli
