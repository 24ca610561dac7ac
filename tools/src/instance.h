/* Instance names as the command line takes them, and finding a service. */
#pragma once

#include <android/binder_auto_utils.h>

#include <CLI/CLI.hpp>

#include <string>

namespace hwsched::cli {

/* The instance that serve registers and the other commands look up unless
 * told otherwise. */
std::string defaultInstance();

/* A name without '/' is an instance of ISchedAidlInterface ("fast" stands for
 * "vendor.zelto.hardware.hwsched.ISchedAidlInterface/fast"), or of
 * `descriptor` when one is given; a full name is taken as it is. */
std::string resolveInstance(const std::string& name, const std::string& descriptor = {});

/* Adds --instance NAME to a subcommand. */
void addInstanceOption(CLI::App& command, std::string* name);

/* The registry directory that lookups read, for messages; "(unknown)"
 * when the environment names none that can be used. */
std::string registryDirectory();

/* The serving process of a registered instance; 0 when it is not
 * registered (or the registry cannot be read). A name whose activation
 * socket waits for its service to start has no process yet: 0, or -1 with
 * `even_unserved`. */
int32_t registeredPid(const std::string& instance, bool even_unserved = false);

/* When the registry that this process does not use (the system one, or
 * this user's under --system) holds `instance`: "the system registry DIR
 * holds it: use --system", or the like; empty otherwise. */
std::string otherRegistryHint(const std::string& instance);

/* What a lookup of `instance` waits for, for the watchdog's message:
 * "looking up NAME", or "waiting for NAME (pid N) to answer" once it is
 * registered. */
std::string lookupText(const std::string& instance);

struct FoundService {
    /* The live service, or empty. */
    ndk::SpAIBinder binder;
    /* When empty: one line that says why, naming the registry directory,
     * and the exit code that fits (kExitFailure, or kExitNotAnswering for
     * an instance that is registered but does not answer). */
    std::string error;
    int exit_code = 0;
};

/* Looks the registered instance up, without waiting for a registration. */
[[nodiscard]] FoundService findService(const std::string& instance);

}  // namespace hwsched::cli
