// hwsched list [--json] [--long] [--timeout DURATION] [--system] [--watch]
#include "deadline.h"
#include "instance.h"
#include "interface_description.h"
#include "json_text.h"
#include "output.h"
#include "status_text.h"
#include "subcommands.h"
#include "system_access.h"

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <hwsched/binder_introspection.h>
#include <hwsched/binder_service.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace hwsched::cli {
namespace {

/* Instances are looked up and pinged side by side, so that one that does not
 * answer costs the list its bound once, not once per instance; this many at
 * a time keeps a crowded registry from starting a thread per entry. */
constexpr std::size_t kMaxProbeThreads = 16;

struct ListOptions {
    bool json = false;
    bool long_form = false;
    std::chrono::milliseconds timeout{};
    bool watch = false;
};

struct Entry {
    std::string instance;
    int32_t pid = 0;
    std::optional<uid_t> uid;  // of the serving process, while it lives
    std::string user;          // its name, when the uid has one
    std::string interface;     // what the object serves, once it answered
    bool answers = false;
    std::string problem;       // why it does not answer
    // --long: asked for within `describe_within`; the count of methods its
    // description gives, none for an object without one.
    std::optional<std::chrono::milliseconds> describe_within;
    std::optional<size_t> methods;
};

/* What the probe threads fill in. Shared with them, as a thread that is
 * still waiting on a service when the bound passes is left behind. */
struct Probes {
    std::mutex mutex;  // everything below
    std::condition_variable changed;
    std::vector<Entry> entries;
    std::vector<bool> done;
    // Index of the first entry no thread has claimed. Those before it are finished or being
    // probed, so next can reach the end while pending is still above zero.
    std::size_t next = 0;
    std::size_t pending = 0;
};

// Runs inside the registry's listing, with the vector from runList as context. It just records the
// entry and copies the name, leaving slower work until the listing is over.
void collect(const char* instance, int32_t pid, void* context) {
    Entry entry;
    entry.instance = instance;
    entry.pid = pid;
    static_cast<std::vector<Entry>*>(context)->push_back(std::move(entry));
}

/* The owner of a process is the owner of its /proc directory. */
void findOwner(Entry* entry) {
    struct stat st;
    const std::string path = "/proc/" + std::to_string(entry->pid);
    // The process may have ended since it was listed; uid then stays empty.
    if (::stat(path.c_str(), &st) != 0) return;
    entry->uid = st.st_uid;
    char buffer[4096];
    passwd record;
    passwd* found = nullptr;
    // A zero return with found still null means that the uid has no user record. In that case, or
    // on an error, the number is shown without a name.
    if (::getpwuid_r(st.st_uid, &record, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        entry->user = found->pw_name;
    }
}

/* The service refused this user (its policy), or its process is not the
 * instance's owner: in the system registry, whether the caller may call. */
constexpr const char* kDenied = "permission denied";

/* Looks the entry up and pings it; no lock held. */
void probe(Entry* entry) {
    errno = 0;
    ndk::SpAIBinder binder(AServiceManager_checkService(entry->instance.c_str()));
    if (binder.get() == nullptr) {
        const int why = errno;
        entry->problem = why == EWOULDBLOCK ? "busy"
                         : why == EPERM     ? kDenied
                         : why != 0         ? strerrorname_np(why)
                                            : "gone";
        return;
    }
    if (const char* descriptor = AHwschedBinder_getInterfaceDescriptor(binder.get())) {
        entry->interface = descriptor;
    }
    const binder_status_t pinged = AIBinder_ping(binder.get());
    entry->answers = pinged == STATUS_OK;
    if (!entry->answers) entry->problem = transportStatusName(pinged);
    InterfaceDescription description;
    if (entry->answers && entry->describe_within &&
        fetchDescription(entry->instance, *entry->describe_within, &description) == STATUS_OK) {
        entry->methods = description.methods.size();
    }
}

// The body of each probe thread: claim an index under the lock, probe a copy without it, then
// store the result under the lock again. Holding the lock while probing would make the threads
// take turns, and one silent service would hold up all of them, along with probeWithin.
void probeAll(const std::shared_ptr<Probes>& probes) {
    std::unique_lock<std::mutex> lock(probes->mutex);
    while (probes->next < probes->entries.size()) {
        const std::size_t index = probes->next++;
        Entry entry = probes->entries[index];
        lock.unlock();
        probe(&entry);
        lock.lock();
        probes->entries[index] = std::move(entry);
        probes->done[index] = true;
        --probes->pending;
        probes->changed.notify_all();
    }
}

/* Every entry probed, or as far as the bound allowed. */
std::vector<Entry> probeWithin(std::vector<Entry> entries, std::chrono::milliseconds bound) {
    // Each detached thread's lambda holds its own reference, so the mutex and entries outlive this
    // function if a probe is still stuck when it returns.
    auto probes = std::make_shared<Probes>();
    probes->entries = std::move(entries);
    probes->done.assign(probes->entries.size(), false);
    probes->pending = probes->entries.size();
    // With 40 entries, 16 threads start and each takes another entry as it finishes one; with 3
    // entries, 3 start. With none, no thread starts and pending is already zero, so the wait below
    // returns at once.
    const std::size_t threads = std::min(kMaxProbeThreads, probes->entries.size());
    for (std::size_t i = 0; i < threads; ++i) std::thread([probes] { probeAll(probes); }).detach();

    std::unique_lock<std::mutex> lock(probes->mutex);
    // The predicate is tested before waiting, so probes that all finished before this point are
    // not missed. False means the bound passed with some still pending.
    const bool all = probes->changed.wait_for(lock, bound, [&] { return probes->pending == 0; });
    if (!all) leaveThreadsRunning();
    // Copied under the lock, not moved: a late thread still stores into probes->entries by index,
    // and a moved-from vector would leave that index out of range.
    std::vector<Entry> result = probes->entries;
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Covers entries whose probe is stuck and those no thread got to, such as a 17th entry
        // behind 16 stuck ones. Their answers field is still false from the default.
        if (!probes->done[i]) result[i].problem = "no answer within " + formatDuration(bound);
    }
    return result;
}

nlohmann::json entryJson(const Entry& e) {
    nlohmann::json out = {{"instance", e.instance},
                          {"interface", e.interface.empty() ? nlohmann::json() : nlohmann::json(e.interface)},
                          {"pid", e.pid},
                          {"uid", e.uid ? nlohmann::json(*e.uid) : nlohmann::json()},
                          {"user", e.user.empty() ? nlohmann::json() : nlohmann::json(e.user)},
                          {"answers", e.answers}};
    if (!e.answers) out["error"] = e.problem;
    if (e.describe_within) out["methods"] = e.methods ? nlohmann::json(*e.methods) : nlohmann::json();
    if (usingSystemRegistry()) out["may_call"] = e.problem != kDenied;
    return out;
}

// Gives "0 (root)" when the uid has a name, the bare number when it has none, and "-" when the
// process could not be examined.
std::string ownerText(const Entry& e) {
    if (!e.uid) return "-";
    return std::to_string(*e.uid) + (e.user.empty() ? "" : " (" + e.user + ")");
}

/* Prints each appearance and departure as the registry changes, until killed. */
int runWatch(const ListOptions& options) {
    struct Context {
        bool json;
    } context{options.json};
    const binder_status_t status = AHwschedService_watch(
            [](const char* instance, int32_t event, int32_t pid, void* raw) {
                const bool appeared = event == AHWSCHED_SERVICE_APPEARED;
                if (static_cast<Context*>(raw)->json) {
                    std::cout << jsonText({{"event", appeared ? "appeared" : "gone"},
                                           {"instance", instance},
                                           {"pid", pid}})
                              << std::endl;
                } else {
                    std::cout << (appeared ? "appeared " : "gone     ") << instance << " (pid "
                              << pid << ")" << std::endl;
                }
            },
            &context, -1, nullptr);
    std::cerr << "hwsched list: cannot watch the registry: " << describeTransportStatus(status)
              << "\n";
    return kExitFailure;
}

int runList(const ListOptions& options) {
    if (options.watch) return runWatch(options);
    const std::string directory = registryDirectory();
    std::vector<Entry> entries;
    const binder_status_t status = AServiceManager_listServices(collect, &entries);
    if (status != STATUS_OK) {
        std::cerr << "hwsched list: cannot read the registry directory " << directory << ": "
                  << describeTransportStatus(status) << "\n";
        return kExitFailure;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.instance < b.instance; });
    for (Entry& entry : entries) {
        findOwner(&entry);
        if (options.long_form) entry.describe_within = options.timeout;
    }
    // The bound is the list's: a lookup that has not been answered when it
    // passes is reported in one wording, whatever the bound.
    (void)AHwschedProcess_setConnectTimeout(-1);
    // Probed after listing, outside the registry's callback.
    entries = probeWithin(std::move(entries), options.timeout);

    if (options.json) {
        nlohmann::json services = nlohmann::json::array();
        for (const Entry& e : entries) services.push_back(entryJson(e));
        std::cout << jsonText({{"registry", directory}, {"services", services}}) << "\n";
        return kExitOk;
    }
    if (entries.empty()) {
        std::cout << "registry " << directory << ": no services registered\n";
        return kExitOk;
    }
    std::cout << "registry " << directory << ": " << entries.size()
              << (entries.size() == 1 ? " instance\n" : " instances\n");
    std::size_t width = std::string("INSTANCE").size();
    std::size_t interface_width = std::string("INTERFACE").size();
    std::size_t owner_width = std::string("OWNER").size();
    for (const Entry& e : entries) {
        width = std::max(width, e.instance.size());
        interface_width = std::max(interface_width, std::max<std::size_t>(e.interface.size(), 1));
        owner_width = std::max(owner_width, ownerText(e).size());
    }
    std::printf("%-*s  %-*s  %8s  %-*s  %s%s\n", static_cast<int>(width), "INSTANCE",
                static_cast<int>(interface_width), "INTERFACE", "PID",
                static_cast<int>(owner_width), "OWNER", options.long_form ? "METHODS  " : "",
                "ANSWERS");
    for (const Entry& e : entries) {
        const std::string answers = e.answers ? "yes" : "no (" + e.problem + ")";
        char methods[32] = "";
        if (options.long_form) {
            std::snprintf(methods, sizeof methods, "%7s  ",
                          e.methods ? std::to_string(*e.methods).c_str() : "-");
        }
        std::printf("%-*s  %-*s  %8d  %-*s  %s%s\n", static_cast<int>(width), e.instance.c_str(),
                    static_cast<int>(interface_width),
                    e.interface.empty() ? "-" : e.interface.c_str(), e.pid,
                    static_cast<int>(owner_width), ownerText(e).c_str(), methods,
                    answers.c_str());
    }
    return kExitOk;
}

}  // namespace

Subcommand addListCommand(CLI::App& app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App* command = app.add_subcommand(
            "list",
            "List the registered instances: interface, serving process and its owner, and whether "
            "it answers");
    command->add_flag("--json", options->json,
                      "Print one JSON object: {registry, services: [{instance, interface, pid, "
                      "uid, user, answers, error}]}");
    addTimeoutOption(*command, &options->timeout,
                     "List an instance that has not answered within DURATION (10s, 500ms...) as "
                     "not answering");
    command->add_flag("--long", options->long_form,
                      "Also the count of methods each instance's description gives ('-' for "
                      "one that gives none; 'hwsched describe' prints them), as \"methods\" "
                      "with --json");
    command->add_flag("--watch", options->watch,
                      "Print instances as they appear, go and come back, until interrupted "
                      "(with --json one object per change)");
    addSystemOption(*command);
    command->footer(std::string(kExitCodesHelp));
    return {command, [options] { return runList(*options); }};
}

}  // namespace hwsched::cli
