// hwsched call [--instance NAME] [--json] OPERATION ARGS...
#include "call_request.h"
#include "call_runner.h"
#include "deadline.h"
#include "instance.h"
#include "subcommands.h"

#include <hwsched/binder_introspection.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

struct CallOptions {
    std::string instance = "default";
    bool json = false;
    std::chrono::milliseconds timeout{};
    std::string operation;
    std::vector<std::string> args;
};

int runCall(const CallOptions& options) {
    ParsedCall parsed = parseCall(options.operation, options.args);
    if (!parsed.ok) {
        std::cerr << "hwsched call: " << parsed.error << "\n"
                  << "Run 'hwsched call --help' for the operations and their arguments.\n";
        return kExitUsage;
    }
    const std::string instance = resolveInstance(options.instance);
    Watchdog watchdog("call", options.timeout);
    watchdog.waitingFor("looking up " + instance);
    FoundService found = findService(instance);
    std::shared_ptr<ISchedAidlInterface> target;
    if (found.binder.get() != nullptr) {
        target = ISchedAidlInterface::fromBinder(found.binder);
        if (target == nullptr) {
            const char* serves = AHwschedBinder_getInterfaceDescriptor(found.binder.get());
            found.error = instance + " serves " + (serves != nullptr ? serves : "another interface") +
                          ", not " + ISchedAidlInterface::descriptor +
                          " (call --descriptor makes calls of any interface)";
            found.exit_code = kExitFailure;
        }
    }
    if (target == nullptr) {
        std::cerr << "hwsched call: " << found.error << "\n";
        // A script reading --json output gets an object on every path.
        if (options.json) {
            std::cout << jsonText({{"operation", operationName(parsed.request)},
                                   {"call", describeCall(parsed.request)},
                                   {"ok", false},
                                   {"error", found.error}})
                      << "\n";
        }
        return found.exit_code;
    }

    watchdog.waitingFor("waiting for " + instance + " to answer " + describeCall(parsed.request));
    const CallOutcome outcome = makeCall(*target, parsed.request);
    if (options.json) {
        std::cout << jsonText(outcomeJson(parsed.request, outcome)) << "\n";
    } else if (!outcome.ok) {
        std::cerr << "hwsched call: " << describeCall(parsed.request)
                  << " failed: " << describeStatus(outcome.status) << "\n";
    } else if (outcome.number) {
        std::cout << *outcome.number << "\n";
    } else if (outcome.text) {
        std::cout << *outcome.text << "\n";
    } else {
        std::cout << "sent (one-way)\n";
    }
    return outcome.ok ? kExitOk : kExitFailure;
}

}  // namespace

Subcommand addCallCommand(CLI::App& app) {
    auto options = std::make_shared<CallOptions>();
    CLI::App* command =
            app.add_subcommand("call", "Make one call on a service and print the answer");
    command->footer(
            "Operations:\n" + callUsage() +
            "Numbers are decimal; negative ones need nothing special. When a TEXT begins with\n"
            "'-', put -- before the arguments: call sched_msg -- 1 -text 2\n" +
            std::string(kExitCodesHelp));
    addInstanceOption(*command, &options->instance);
    command->add_flag("--json", options->json, "Print the outcome as one JSON object");
    addTimeoutOption(*command, &options->timeout);
    command->add_option("operation", options->operation,
                        "cur_time, get_sched_data, sched_msg, version or hash")
            ->required();
    command->add_option("args", options->args, "The operation's arguments");
    return {command, [options] { return runCall(*options); }};
}

}  // namespace hwsched::cli
