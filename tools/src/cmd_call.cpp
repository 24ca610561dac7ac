// hwsched call [--instance NAME] [--json] [--timeout DURATION] OPERATION ARGS...
// hwsched call [--json] [--timeout DURATION] INSTANCE METHOD ARGS...
// hwsched call --descriptor D --code N [--oneway] [--reply TYPES] TYPE:VALUE...
#include "call_request.h"
#include "call_runner.h"
#include "deadline.h"
#include "described_call.h"
#include "instance.h"
#include "raw_call.h"
#include "subcommands.h"
#include "typed_value.h"

#include <hwsched/binder_introspection.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

namespace hwsched::cli {
namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

// Filled by CLI11 while it parses, through the bindings made in addCallCommand, and read in
// runCall afterwards. The two positional fields serve both forms of the command: an operation with
// its arguments, or the TYPE:VALUE words of a transaction.
struct CallOptions {
    std::string instance = "default";
    bool json = false;
    std::chrono::milliseconds timeout{};
    std::string operation;
    std::vector<std::string> args;
    // A transaction of any interface.
    std::string descriptor;
    // Optional so that --code 0 differs from no --code: either one given, whatever its number,
    // selects the transaction form.
    std::optional<uint32_t> code;
    bool one_way = false;
    std::string reply_types;
    bool no_status_header = false;
};

int usageError(const std::string& error) {
    std::cerr << "hwsched call: " << error << "\n"
              << "Run 'hwsched call --help' for the operations and their arguments.\n";
    return kExitUsage;
}

// Turns the options into a RawCallOptions for runRawCall. Every word is checked before that call,
// so a usage error ends the command with nothing sent.
int runTransaction(const CallOptions& options) {
    // runCall comes here when either option is present, so this catches the half-given pair:
    // "--code 2" alone arrives with an empty descriptor.
    if (options.descriptor.empty() || !options.code) {
        return usageError("--descriptor and --code go together");
    }
    RawCallOptions raw;
    raw.instance = resolveInstance(options.instance, options.descriptor);
    raw.descriptor = options.descriptor;
    raw.code = *options.code;
    raw.one_way = options.one_way;
    raw.status_header = !options.no_status_header;
    raw.json = options.json;
    raw.timeout = options.timeout;
    // The first positional lands in operation even when it is a value, so it goes back in front of
    // the rest. For "int32:1 string:x", operation is "int32:1" and args holds "string:x"; words
    // then has both in the order typed, which is the order of raw.args.
    std::vector<std::string> words;
    if (!options.operation.empty()) words.push_back(options.operation);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::string error;
    for (const std::string& word : words) {
        TypedValue value;
        if (!parseTypedValue(word, &value, &error)) return usageError(error);
        raw.args.push_back(std::move(value));
    }
    if (!options.reply_types.empty() &&
        !parseValueTypes(options.reply_types, &raw.reply_types, &error)) {
        return usageError("--reply: " + error);
    }
    // Tested on the parsed types, so a malformed --reply is reported as such before this conflict
    // is.
    if (raw.one_way && !raw.reply_types.empty()) {
        return usageError("a one-way call has no reply: --oneway and --reply exclude each other");
    }
    return runRawCall(raw);
}

int runCall(const CallOptions& options) {
    if (!options.descriptor.empty() || options.code) return runTransaction(options);
    if (options.one_way || !options.reply_types.empty() || options.no_status_header) {
        return usageError("--oneway, --reply and --no-status-header need --descriptor and --code");
    }
    if (options.operation.empty()) {
        return usageError("an operation is required (or --descriptor and --code)");
    }
    // Any word but an operation of the reference interface, with a method
    // after it, is an instance whose service describes its methods.
    if (!isOperation(options.operation) && !options.args.empty()) {
        DescribedCallOptions described;
        described.instance = options.operation;
        described.method = options.args.front();
        described.args.assign(options.args.begin() + 1, options.args.end());
        described.json = options.json;
        described.timeout = options.timeout;
        return runDescribedCall(described);
    }
    ParsedCall parsed = parseCall(options.operation, options.args);
    if (!parsed.ok) return usageError(parsed.error);
    const std::string instance = resolveInstance(options.instance);
    Watchdog watchdog("call", options.timeout);
    watchdog.waitingFor(lookupText(instance));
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
            "Operations of " + std::string(ISchedAidlInterface::descriptor) + ":\n" +
            callUsage() +
            "Numbers are decimal; negative ones need nothing special. When a TEXT begins with\n"
            "'-', put -- before the arguments: call sched_msg -- 1 -text 2\n\n"
            "A method of any instance whose service describes it ('hwsched describe INSTANCE'\n"
            "lists them): INSTANCE METHOD ARGS..., each argument a value of its type, e.g.\n"
            "  call default sched_msg 2 \"boot done\" 7\n"
            "Arrays are JSON arrays ([1, 2], [\"a\", null]), a byte[] also 0x hex digits, and\n"
            "(null) is a null string, array or binder (\\(null) the text itself).\n\n"
            "A transaction of any interface: --descriptor D --code N, then its arguments as\n"
            "TYPE:VALUE (types: " +
            valueTypeNames() +
            "), e.g.\n"
            "  call --descriptor " + std::string(ISchedAidlInterface::descriptor) +
            " --code 2 --reply string string:summary\n"
            "It prints the reply's status header and the values that --reply names.\n\n" +
            std::string(kExitCodesHelp));
    addInstanceOption(*command, &options->instance);
    command->add_flag("--json", options->json, "Print the outcome as one JSON object");
    addTimeoutOption(*command, &options->timeout);
    command->add_option("--descriptor", options->descriptor,
                        "Make a transaction of this interface (with --code); a short --instance "
                        "stands for DESCRIPTOR/NAME");
    command->add_option("--code", options->code, "The transaction code (with --descriptor)");
    command->add_flag("--oneway", options->one_way,
                      "A one-way transaction: nothing waits for a reply");
    command->add_option("--reply", options->reply_types,
                        "The reply's values after its status header, e.g. int32,string")
            ->type_name("TYPES");
    command->add_flag("--no-status-header", options->no_status_header,
                      "The reply has no status header: read --reply from its start");
    command->add_option("operation", options->operation,
                        "cur_time, get_sched_data, sched_msg, version or hash; or the INSTANCE "
                        "of a described interface, then its METHOD; with --code, the first "
                        "TYPE:VALUE");
    command->add_option("args", options->args, "The operation's arguments");
    return {command, [options] {
                for (std::string& word : options->args) word = wholeWord(std::move(word));
                options->operation = wholeWord(std::move(options->operation));
                return runCall(*options);
            }};
}

}  // namespace hwsched::cli
