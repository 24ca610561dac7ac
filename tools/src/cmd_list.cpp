// hwsched list [--json]
#include "deadline.h"
#include "json_text.h"
#include "status_text.h"
#include "subcommands.h"

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

namespace hwsched::cli {
namespace {

struct ListOptions {
    bool json = false;
    std::chrono::milliseconds timeout{};
};

struct Entry {
    std::string instance;
    int32_t pid = 0;
    bool answers = false;
};

void collect(const char* instance, int32_t pid, void* context) {
    static_cast<std::vector<Entry>*>(context)->push_back(Entry{instance, pid, false});
}

int runList(const ListOptions& options) {
    Watchdog watchdog("list", options.timeout);
    std::vector<Entry> entries;
    const binder_status_t status = AServiceManager_listServices(collect, &entries);
    if (status != STATUS_OK) {
        std::cerr << "hwsched list: cannot read the registry: " << describeTransportStatus(status)
                  << "\n";
        return kExitFailure;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.instance < b.instance; });
    // Pinged after listing, outside the registry's callback.
    for (Entry& entry : entries) {
        ndk::SpAIBinder binder(AServiceManager_checkService(entry.instance.c_str()));
        entry.answers = binder.get() != nullptr && AIBinder_ping(binder.get()) == STATUS_OK;
    }

    if (options.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const Entry& e : entries) {
            out.push_back({{"instance", e.instance}, {"pid", e.pid}, {"answers", e.answers}});
        }
        std::cout << jsonText(out) << "\n";
        return kExitOk;
    }
    if (entries.empty()) {
        std::cout << "no services registered\n";
        return kExitOk;
    }
    std::size_t width = std::string("INSTANCE").size();
    for (const Entry& e : entries) width = std::max(width, e.instance.size());
    std::printf("%-*s  %8s  %s\n", static_cast<int>(width), "INSTANCE", "PID", "ANSWERS");
    for (const Entry& e : entries) {
        std::printf("%-*s  %8d  %s\n", static_cast<int>(width), e.instance.c_str(), e.pid,
                    e.answers ? "yes" : "no");
    }
    return kExitOk;
}

}  // namespace

Subcommand addListCommand(CLI::App& app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App* command = app.add_subcommand(
            "list", "List the registered instances: serving process and whether it answers");
    command->add_flag("--json", options->json, "Print a JSON array of {instance, pid, answers}");
    addTimeoutOption(*command, &options->timeout);
    return {command, [options] { return runList(*options); }};
}

}  // namespace hwsched::cli
