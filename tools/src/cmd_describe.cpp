// hwsched describe [INSTANCE] [--json] [--timeout DURATION]
#include "deadline.h"
#include "instance.h"
#include "interface_description.h"
#include "json_text.h"
#include "subcommands.h"
#include "system_access.h"

#include <cstdio>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

struct DescribeOptions {
    std::string instance;
    bool json = false;
    std::chrono::milliseconds timeout{};
};

int runDescribe(const DescribeOptions& options) {
    const std::string instance =
            resolveInstance(options.instance.empty() ? defaultInstance() : options.instance);
    InterfaceDescription description;
    const binder_status_t status = fetchDescription(instance, options.timeout, &description);
    if (status != STATUS_OK) {
        const DescriptionFailure failure =
                describeDescriptionFailure(instance, status, options.timeout);
        std::cerr << "hwsched describe: " << failure.error << "\n";
        return failure.exit_code;
    }
    if (options.json) {
        nlohmann::json out = descriptionJson(description);
        out["instance"] = instance;
        std::cout << jsonText(out) << "\n";
        return kExitOk;
    }
    std::cout << instance << " serves " << description.descriptor << ", "
              << description.methods.size()
              << (description.methods.size() == 1 ? " method" : " methods") << "\n";
    for (const MethodDescription& method : description.methods) {
        char code[16];
        std::snprintf(code, sizeof code, "%9u", method.code);
        std::cout << code << "  " << methodSignature(method)
                  << (!method.one_way && !method.status_header ? "  (no status header)" : "")
                  << "\n";
    }
    return kExitOk;
}

}  // namespace

Subcommand addDescribeCommand(CLI::App& app) {
    auto options = std::make_shared<DescribeOptions>();
    CLI::App* command = app.add_subcommand(
            "describe", "Print the methods an instance serves, as its service describes them");
    command->add_option("instance", options->instance,
                        "Instance name: a full name, or a short one such as 'default' (the "
                        "default)");
    command->add_flag("--json", options->json, "Print the description as one JSON object");
    addTimeoutOption(*command, &options->timeout);
    addSystemOption(*command);
    command->footer(
            "Each method with its code, 'oneway' for a one-way one, its argument types and\n"
            "names, and after '->' its reply's values; a two-way reply without a status header\n"
            "says so. 'hwsched call INSTANCE METHOD ARGS...' calls any of them.\n\n" +
            std::string(kExitCodesHelp));
    return {command, [options] { return runDescribe(*options); }};
}

}  // namespace hwsched::cli
