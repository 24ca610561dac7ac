#include "system_access.h"

#include <grp.h>
#include <hwsched/binder_service.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "policy/policy.h"

namespace hwsched::cli {

// The callback runs while the command line is parsed and overwrites a value already in the
// environment, so code that depends on the registry choice has to run after parsing.
void addSystemOption(CLI::App& command) {
    command.add_flag_callback(
            "--system", [] { ::setenv("HWSCHED_REGISTRY", "system", 1); },
            "Use the machine's system registry (/run/hwsched, or HWSCHED_SYSTEM_REGISTRY_DIR) "
            "instead of this user's");
}

bool usingSystemRegistry() {
    const char* kind = std::getenv("HWSCHED_REGISTRY");
    return kind != nullptr && std::strcmp(kind, "system") == 0;
}

std::optional<uid_t> ownerOf(const std::string& instance) {
    std::pair<const std::string*, std::optional<uid_t>> found{&instance, std::nullopt};
    (void)AHwschedService_list(
            [](const char* name, int32_t, uint32_t owner, void* context) {
                auto* wanted = static_cast<std::pair<const std::string*, std::optional<uid_t>>*>(context);
                if (*wanted->first == name) wanted->second = owner;
            },
            &found);
    return found.second;
}

std::string describeCallers(const policy::Policy& rules, const std::string& instance,
                            std::optional<uid_t> owner) {
    std::string text = "root, " + (owner ? policy::describeUser(*owner) : std::string("the user that serves it"));
    // The files with errors give nothing: what is listed is what holds.
    const auto found = rules.instances().find(instance);
    if (found == rules.instances().end()) return text;
    const policy::InstanceRules& allowed = found->second;
    if (allowed.everyone) return "everyone";
    for (uid_t uid : allowed.users) {
        if (uid != 0 && uid != owner) text += ", user " + policy::describeUser(uid);
    }
    for (gid_t gid : allowed.groups) text += ", group " + policy::describeGroup(gid);
    return text;
}

std::string describeCallers(const std::string& instance, uid_t owner) {
    const policy::Policy rules = policy::Policy::read(policy::Policy::directory());
    std::string text = describeCallers(rules, instance, owner);
    if (!rules.errors().empty()) {
        text += " (files of the policy have errors and give nothing; 'hwsched policy check' "
                "lists them)";
    }
    return text;
}

std::string policyUserText(uid_t uid) { return policy::describeUser(uid); }

bool becomeUser(const std::string& user, std::string* error) {
    if (user.empty()) return true;
    const std::optional<uid_t> uid = policy::resolveUser(user);
    if (!uid) {
        *error = "unknown user '" + user + "'";
        return false;
    }
    // Nothing changes here, not even the groups. Root asking for root also ends here, so below
    // this point the target is never uid 0 and the final setuid(0) test is meaningful.
    if (::geteuid() == *uid) return true;
    if (::geteuid() != 0) {
        *error = "only root can serve as another user (" + policy::describeUser(*uid) + ")";
        return false;
    }
    // The strings in the passwd entry point into this buffer, so it must outlive the initgroups
    // call.
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    const bool named = ::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    // A uid without a passwd entry gets the gid of the same number and an empty supplementary
    // group list, so none of root's groups remain.
    const gid_t gid = named ? found->pw_gid : static_cast<gid_t>(*uid);
    // Groups first, then the group, then the user: each step needs the
    // privilege that the next one gives up.
    const int groups = named ? ::initgroups(found->pw_name, gid) : ::setgroups(0, nullptr);
    if (groups != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0) {
        *error = "cannot become " + policy::describeUser(*uid) + ": " + std::strerror(errno);
        return false;
    }
    // Refuse to go on if root could be regained.
    if (::setuid(0) == 0) {
        *error = "dropping root did not hold";
        return false;
    }
    return true;
}

}  // namespace hwsched::cli
