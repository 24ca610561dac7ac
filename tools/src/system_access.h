/* The tool's side of the system registry: --system, who may call an
 * instance (in words, from the policy files), and serving as another user. */
#pragma once

#include <sys/types.h>

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace hwsched::policy {
class Policy;
}

namespace hwsched::cli {

/* Adds --system: the command uses the machine's system registry
 * (HWSCHED_REGISTRY=system for the library). */
void addSystemOption(CLI::App& command);

/* Whether this process uses the system registry. */
bool usingSystemRegistry();

/* The owner the registry names for `instance`, if it is registered. */
std::optional<uid_t> ownerOf(const std::string& instance);

/* "root, hwsched (uid 998), user alice (uid 1000), group video (gid 44)":
 * who the policy files let call `instance`, served by `owner`; with the
 * policy's errors when it has any. */
std::string describeCallers(const std::string& instance, uid_t owner);
/* The same from policy files already read, without a word on their errors;
 * with no owner, "the user that serves it" stands for it. */
std::string describeCallers(const policy::Policy& rules, const std::string& instance,
                            std::optional<uid_t> owner);

/* "hwsched (uid 998)", or "uid 998" for a user with no name. */
std::string policyUserText(uid_t uid);

/* Drops this process to `user` (name or uid) with its groups, when it runs
 * as root; an error in words when it cannot. Empty `user`: nothing to do. */
[[nodiscard]] bool becomeUser(const std::string& user, std::string* error);

}  // namespace hwsched::cli
