#include "instance.h"

#include "subcommands.h"
#include "system_access.h"

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <android/binder_manager.h>
#include <hwsched/binder_introspection.h>
#include <hwsched/binder_service.h>
#include <hwsched/log.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace hwsched::cli {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

namespace {

struct Registered {
    std::vector<std::pair<std::string, int32_t>> entries;
};

// Called once per listed service; `context` is the Registered passed along with the callback. The
// name is copied into a std::string, so the list does not depend on the caller's buffer.
void collect(const char* instance, int32_t pid, void* context) {
    static_cast<Registered*>(context)->entries.emplace_back(instance, pid);
}

/* Why nothing answers to `instance` although nothing is registered under it:
 * what the directory holds instead. */
std::string whatIsRegistered() {
    Registered registered;
    if (AServiceManager_listServices(collect, &registered) != STATUS_OK) {
        return "the directory cannot be read";
    }
    if (registered.entries.empty()) return "nothing is registered there";
    std::string names;
    for (const auto& [name, pid] : registered.entries) {
        names += (names.empty() ? "" : ", ") + name;
    }
    return "registered there: " + names;
}

/* Drops the platform's log lines: a look at the other registry is a guess
 * of the tool's, whose failures (a registry that is not there) are no
 * error of the user's. */
void dropLine(int, const char*, void*) {}

}  // namespace

std::string otherRegistryHint(const std::string& instance) {
    const bool system = usingSystemRegistry();
    (void)AHwschedRegistry_select(system ? AHWSCHED_REGISTRY_USER : AHWSCHED_REGISTRY_SYSTEM);
    const std::string other = registryDirectory();
    int32_t pid = 0;
    struct stat st;
    // Never made here: a per-user registry is created by its first use.
    if (::stat(other.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        (void)AHwschedLog_setCallback(dropLine, nullptr);
        pid = registeredPid(instance, /*even_unserved=*/true);
        (void)AHwschedLog_setCallback(nullptr, nullptr);
    }
    (void)AHwschedRegistry_select(AHWSCHED_REGISTRY_FROM_ENVIRONMENT);
    if (pid == 0) return {};
    return system ? "this user's registry " + other + " holds it: drop --system"
                  : "the system registry " + other + " holds it: use --system";
}

std::string lookupText(const std::string& instance) {
    const int32_t pid = registeredPid(instance);
    return pid == 0 ? "looking up " + instance
                    : "waiting for " + instance + " (pid " + std::to_string(pid) + ") to answer";
}

std::string defaultInstance() {
    return std::string(ISchedAidlInterface::descriptor) + "/default";
}

std::string resolveInstance(const std::string& name, const std::string& descriptor) {
    // A slash anywhere marks a full name, so "a.b.IFoo/x" passes unchanged even when a descriptor
    // is given.
    if (name.find('/') != std::string::npos) return name;
    return (descriptor.empty() ? std::string(ISchedAidlInterface::descriptor) : descriptor) + "/" +
           name;
}

void addInstanceOption(CLI::App& command, std::string* name) {
    // capture_default_str() records the present value of *name for the help text, so the caller
    // sets its default before this call. `name` must also outlive the parse.
    command.add_option("--instance", *name,
                       "Instance name: a full name, or a short one such as 'default' that "
                       "stands for " +
                               std::string(ISchedAidlInterface::descriptor) + "/NAME")
            ->capture_default_str();
    addSystemOption(command);
}

std::string registryDirectory() {
    char path[PATH_MAX];
    if (AHwschedRegistry_getDirectory(path, sizeof path) != STATUS_OK) return "(unknown)";
    return path;
}

int32_t registeredPid(const std::string& instance, bool even_unserved) {
    Registered registered;
    if (AServiceManager_listServices(collect, &registered) != STATUS_OK) return 0;
    for (const auto& [name, pid] : registered.entries) {
        // 0 is a name whose socket waits for its service to start.
        if (name == instance) return pid == 0 && even_unserved ? -1 : pid;
    }
    return 0;
}

FoundService findService(const std::string& instance) {
    FoundService found;
    errno = 0;
    found.binder.set(AServiceManager_checkService(instance.c_str()));
    if (found.binder.get() != nullptr) return found;
    // The lookup says why in errno.
    const int why = errno;
    const std::string where = registryDirectory();
    found.exit_code = kExitFailure;
    if (why == EWOULDBLOCK) {
        found.error = "service " + instance +
                      " is busy: it takes no more connections now; try again later";
    } else if (why == EMFILE || why == ENFILE) {
        found.error = "cannot look up " + instance + ": this process is out of descriptors (" +
                      std::strerror(why) + ")";
    } else if (why == ENOENT || why == 0) {
        found.error = "no service registered as " + instance + " in " + where + " (" +
                      whatIsRegistered() + ")";
        if (const std::string hint = otherRegistryHint(instance); !hint.empty()) {
            found.error += "; " + hint;
        }
    } else if (why == EPERM) {
        // The service refused this user, or (for root and the owner, whom a
        // service never refuses) its process is not the instance's owner.
        const std::optional<uid_t> owner = ownerOf(instance);
        if (owner && (::geteuid() == 0 || ::geteuid() == *owner)) {
            found.error = "permission denied: the process that serves " + instance +
                          " does not run as the user the registry names (uid " +
                          std::to_string(*owner) + ")";
        } else {
            found.error = "permission denied: " + instance + " refused this user (uid " +
                          std::to_string(::geteuid()) + ")";
            if (owner) found.error += "; who may call it: " + describeCallers(instance, *owner);
        }
    } else if (why == EINVAL) {
        found.error = "'" + instance + "' is not a valid instance name";
    } else if (Registered registered;
               AServiceManager_listServices(collect, &registered) != STATUS_OK) {
        found.error = "cannot look up " + instance + ": the registry directory " + where +
                      " cannot be used (" + std::strerror(why) + ")";
    } else if (const int32_t pid = registeredPid(instance); pid != 0) {
        // Registered, and its process lives, but the lookup went unanswered
        // (ETIMEDOUT: stopped or wedged) or was refused.
        found.exit_code = kExitNotAnswering;
        found.error = instance + " is registered in " + where + " (pid " + std::to_string(pid) +
                      ") but does not answer: " + std::strerror(why);
    } else {
        found.error = "cannot reach " + instance + " through " + where + ": " + std::strerror(why);
    }
    return found;
}

}  // namespace hwsched::cli
