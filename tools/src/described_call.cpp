#include "described_call.h"

#include "instance.h"
#include "interface_description.h"
#include "json_text.h"
#include "raw_call.h"
#include "subcommands.h"

#include <iostream>

namespace hwsched::cli {
namespace {

int fail(const DescribedCallOptions& options, const std::string& instance,
         const std::string& error, int exit_code) {
    std::cerr << "hwsched call: " << error << "\n";
    if (exit_code == kExitUsage) {
        std::cerr << "Run 'hwsched describe " << options.instance
                  << "' for its methods and their arguments.\n";
    }
    // A script reading --json output gets an object on every path.
    if (options.json) {
        std::cout << jsonText({{"instance", instance},
                               {"method", options.method},
                               {"ok", false},
                               {"error", error}})
                  << "\n";
    }
    return exit_code;
}

std::string methodNames(const InterfaceDescription& description) {
    std::string names;
    for (const MethodDescription& method : description.methods) {
        names += (names.empty() ? "" : ", ") + method.name;
    }
    return names.empty() ? "none" : names;
}

}  // namespace

int runDescribedCall(const DescribedCallOptions& options) {
    const std::string instance = resolveInstance(options.instance);
    const auto start = std::chrono::steady_clock::now();
    InterfaceDescription description;
    if (const binder_status_t status = fetchDescription(instance, options.timeout, &description);
        status != STATUS_OK) {
        const DescriptionFailure failure =
                describeDescriptionFailure(instance, status, options.timeout);
        return fail(options, instance, failure.error, failure.exit_code);
    }
    const MethodDescription* method = findMethod(description, options.method);
    if (method == nullptr) {
        return fail(options, instance,
                    instance + " has no method '" + options.method +
                            "' (methods: " + methodNames(description) + ")",
                    kExitUsage);
    }
    const std::string usage = " (usage: " + methodSignature(*method) + ")";
    if (options.args.size() != method->arguments.size()) {
        return fail(options, instance,
                    method->name + " takes " + std::to_string(method->arguments.size()) +
                            (method->arguments.size() == 1 ? " argument" : " arguments") + ", " +
                            std::to_string(options.args.size()) + " given" + usage,
                    kExitUsage);
    }

    RawCallOptions raw;
    raw.instance = instance;
    raw.descriptor = description.descriptor;
    raw.code = method->code;
    raw.one_way = method->one_way;
    raw.status_header = method->status_header;
    raw.method = method->name;
    raw.json = options.json;
    for (size_t i = 0; i < options.args.size(); ++i) {
        const DescribedParameter& parameter = method->arguments[i];
        TypedValue value;
        std::string error;
        if (!parseValueOf(parameter.type, options.args[i], &value, &error)) {
            return fail(options, instance,
                        method->name + ": argument " + std::to_string(i + 1) +
                                (parameter.name.empty() ? "" : " (" + parameter.name + ")") +
                                ": " + error + usage,
                        kExitUsage);
        }
        raw.args.push_back(std::move(value));
    }
    for (const DescribedParameter& result : method->results) raw.reply_types.push_back(result.type);
    // The description's time counts against the bound too.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    raw.timeout = std::max(options.timeout - spent, std::chrono::milliseconds(1));
    return runRawCall(raw);
}

}  // namespace hwsched::cli
