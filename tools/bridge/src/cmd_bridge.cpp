// hwsched bridge export|import: carry calls between hosts over gRPC.
#include "deadline.h"
#include "exporter.h"
#include "importer.h"
#include "instance.h"
#include "bridge_limits.h"
#include "subcommands.h"
#include "system_access.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

using bridge::TlsFiles;

// Parsed values of one subcommand; export, import and link each fill their own copy. Durations
// stay as text until checkCommon parses them, and the instances are plain names for export but
// REMOTE[=LOCAL] words for the other two.
struct BridgeOptions {
    std::string address;  // --listen or --connect
    TlsFiles tls;
    std::string server_name;
    uint32_t max_calls = bridge::kDefaultMaxCalls;
    std::string call_timeout = "30s";
    std::string keepalive = "10s";
    uint32_t attempts = 0;
    std::vector<std::string> instances;
};

// CLI11 keeps references to these fields and writes them during parsing, so options must outlive
// the parse. A --max-calls outside 1 to 256 is rejected there, before any command runs.
void addTlsOptions(CLI::App& command, BridgeOptions* options) {
    command.add_option("--cert", options->tls.cert, "This side's certificate chain (PEM)");
    command.add_option("--key", options->tls.key, "Its private key (PEM)");
    command.add_option("--ca", options->tls.ca,
                       "The CA that the far side's certificate must come from (PEM)");
    command.add_flag("--insecure", options->tls.insecure,
                     "Plain text instead of mutual TLS: only on a loopback address");
    command.add_option("--max-calls", options->max_calls, "Most two-way calls in flight per link")
            ->check(CLI::Range(1u, bridge::kMostMaxCalls))
            ->capture_default_str();
    command.add_option("--call-timeout", options->call_timeout,
                       "How long a forwarded call waits for the far side to answer")
            ->capture_default_str();
    command.add_option("--keepalive", options->keepalive,
                       "Keepalive ping interval and bound: a far side that answers no ping "
                       "within it is taken for gone")
            ->capture_default_str();
}

// The checks every bridge command makes before it starts anything.
bool checkCommon(const char* name, const BridgeOptions& options, std::chrono::milliseconds* timeout,
                 std::chrono::milliseconds* keepalive) {
    // Only the first problem is printed, with the TLS choice ahead of the durations. The two
    // outputs are written only on success, when both optionals are known to hold a value.
    const std::string tls_problem = bridge::checkTlsChoice(options.tls, options.address);
    std::optional<std::chrono::milliseconds> call = parseDuration(options.call_timeout);
    std::optional<std::chrono::milliseconds> ping = parseDuration(options.keepalive);
    std::string problem = tls_problem;
    if (problem.empty() && !call) problem = "--call-timeout: not a duration: " + options.call_timeout;
    if (problem.empty() && !ping) problem = "--keepalive: not a duration: " + options.keepalive;
    if (!problem.empty()) {
        std::cerr << "hwsched bridge " << name << ": " << problem << "\n";
        return false;
    }
    *timeout = *call;
    *keepalive = *ping;
    return true;
}

// Blocked signals stay pending instead of ending the process. The mask also survives fork and
// exec, which is why runLinkCommand has to undo it.
void blockStopSignals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

int runExportCommand(const BridgeOptions& options) {
    bridge::ExportOptions exported;
    if (!checkCommon("export", options, &exported.call_timeout, &exported.keepalive)) {
        return kExitUsage;
    }
    exported.listen = options.address;
    exported.tls = options.tls;
    exported.max_calls = options.max_calls;
    for (const std::string& name : options.instances) {
        exported.instances.push_back(resolveInstance(name));
    }
    // Before any thread: every thread inherits the mask, and the signals
    // wait for the main thread's sigwait.
    blockStopSignals();
    ::signal(SIGPIPE, SIG_IGN);
    return bridge::runExport(exported);
}

// "REMOTE[=LOCAL]", each name resolved as the other commands do.
bool splitPair(const std::string& word, std::string* remote, std::string* local) {
    // The first '=' splits the word, so "a/x=b/y" gives remote "a/x" and local "b/y" before
    // resolving, and a word without '=' uses one name for both. The outputs are filled even when
    // the result is false, as for "=b/y" or "a/x=", so callers must check it before using them.
    const size_t equals = word.find('=');
    *remote = resolveInstance(word.substr(0, equals));
    *local = equals == std::string::npos ? *remote : resolveInstance(word.substr(equals + 1));
    return equals == std::string::npos || (equals > 0 && equals + 1 < word.size());
}

// The remaining fields are filled even when the checks fail, so the caller must test good before
// using the result.
bridge::ImportOptions importOptions(const BridgeOptions& options, bool* good) {
    bridge::ImportOptions imported;
    *good = checkCommon("import", options, &imported.call_timeout, &imported.keepalive);
    imported.connect = options.address;
    imported.tls = options.tls;
    imported.server_name = options.server_name;
    imported.max_calls = options.max_calls;
    imported.attempts = options.attempts;
    imported.system = usingSystemRegistry();
    return imported;
}

// Validates everything up front, then describes the link process as a command line for runImport.
// The options struct itself goes no further: only its parsed durations and system flag are read
// here, to build that command line.
int runImportCommand(const BridgeOptions& options) {
    bool good = false;
    const bridge::ImportOptions imported = importOptions(options, &good);
    if (!good) return kExitUsage;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& word : options.instances) {
        std::string remote, local;
        if (!splitPair(word, &remote, &local)) {
            std::cerr << "hwsched bridge import: '" << word << "' is not REMOTE[=LOCAL]\n";
            return kExitUsage;
        }
        pairs.emplace_back(remote, local);
    }
    char self[PATH_MAX];
    // The kernel's link names the running binary whatever argv[0] or PATH say, so the links run
    // the same program. readlink adds no terminating zero, so the string is built from the
    // returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        std::cerr << "hwsched bridge import: cannot find its own program\n";
        return kExitFailure;
    }
    // These words must match what the link subcommand parses in addBridgeCommand. An option added
    // to import has to be passed on here too, or the links will run with its default. INSTANCE,
    // which link requires, is not in the list; the pairs go to runImport beside it.
    std::vector<std::string> relay = {std::string(self, static_cast<size_t>(length)), "bridge",
                                      "link", "--connect", options.address};
    if (options.tls.insecure) {
        relay.push_back("--insecure");
    } else {
        relay.insert(relay.end(), {"--cert", options.tls.cert, "--key", options.tls.key, "--ca",
                                   options.tls.ca});
    }
    // Left out when empty, so that the link applies its own default for the name.
    if (!options.server_name.empty()) relay.insert(relay.end(), {"--server-name", options.server_name});
    if (imported.system) relay.push_back("--system");
    // Durations are passed in their parsed form, so "30s" becomes "30000ms", and the link runs
    // them through checkCommon again.
    relay.insert(relay.end(),
                 {"--max-calls", std::to_string(options.max_calls), "--call-timeout",
                  std::to_string(imported.call_timeout.count()) + "ms", "--keepalive",
                  std::to_string(imported.keepalive.count()) + "ms", "--attempts",
                  std::to_string(options.attempts)});
    return bridge::runImport(pairs, relay);
}

int runLinkCommand(const BridgeOptions& options) {
    bool good = false;
    const bridge::ImportOptions imported = importOptions(options, &good);
    std::string remote, local;
    // The order of the tests matters: front() is reached only when there is exactly one instance,
    // since calling it on an empty vector is undefined.
    if (!good || options.instances.size() != 1 ||
        !splitPair(options.instances.front(), &remote, &local)) {
        return kExitUsage;
    }
    // The importer blocks these to wait for them; here they end the process.
    sigset_t signals;
    // A mask set by the parent is inherited through exec, so without this a SIGTERM would stay
    // pending here instead of ending the link.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return bridge::runLink(imported, remote, local);
}

}  // namespace

Subcommand addBridgeCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
            "bridge", "Carry calls between hosts over gRPC, with mutual TLS");
    // Exactly one subcommand must be given; the callback below relies on this when it takes link
    // as the remaining case.
    command->require_subcommand(1, 1);

    // Shared ownership keeps the options alive after this function returns: the parser holds
    // references into them, and the returned callback holds the copies of the pointers.
    auto exported = std::make_shared<BridgeOptions>();
    CLI::App* exporter = command->add_subcommand(
            "export", "Let importers on other hosts call these local instances");
    exporter->add_option("--listen", exported->address, "HOST:PORT to listen on (PORT 0: any)")
            ->required();
    addTlsOptions(*exporter, exported.get());
    addSystemOption(*exporter);
    exporter->add_option("INSTANCE", exported->instances, "Instances to export")->required();

    auto imported = std::make_shared<BridgeOptions>();
    CLI::App* importer = command->add_subcommand(
            "import", "Register stand-ins here for instances that an exporter serves");
    // One link of an importer, run by the importer as its own child.
    auto linked = std::make_shared<BridgeOptions>();
    CLI::App* link = command->add_subcommand("link", "One link of an importer");
    // An empty group name hides the subcommand from the help text while it can still be run.
    link->group("");
    // Import and link register the same options from one loop, so the command line that
    // runImportCommand builds is one that link can parse.
    for (auto [side, options] : {std::pair{importer, imported.get()}, {link, linked.get()}}) {
        side->add_option("--connect", options->address, "HOST:PORT of the exporter")->required();
        addTlsOptions(*side, options);
        side->add_option("--server-name", options->server_name,
                         "The name the exporter's certificate must carry (default: the host)");
        side->add_option("--attempts", options->attempts,
                         "Give up after this many failed dials in a row (0: never)")
                ->capture_default_str();
        addSystemOption(*side);
        side->add_option("INSTANCE", options->instances,
                         "REMOTE[=LOCAL]: the exporter's instance, and the name of its "
                         "stand-in here (the same unless given)")
                ->required();
    }

    // The callback must run after parsing, since parsed() tells which subcommand was chosen and
    // the options hold their final values only then. Capturing by value copies the shared
    // pointers, not the options themselves.
    return {command, [=] {
                if (exporter->parsed()) return runExportCommand(*exported);
                if (importer->parsed()) return runImportCommand(*imported);
                return runLinkCommand(*linked);
            }};
}

}  // namespace hwsched::cli
