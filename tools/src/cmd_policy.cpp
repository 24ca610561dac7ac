// hwsched policy grant INSTANCE --user USER | revoke INSTANCE | check | apply
//
// grant and revoke keep their lines in the policy directory's
// services.policy, and prepare (or take back) the instance's name in the
// system registry, so that no one else can register it even while its
// service is down. apply prepares every name the policy gives, as at boot,
// when the registry (under /run) starts empty.
#include "instance.h"
#include "subcommands.h"
#include "system_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "os/unique_fd.h"
#include "policy/policy.h"
#include "registry/directory.h"
#include "registry/system_names.h"

namespace hwsched::cli {
namespace {

struct PolicyOptions {
    std::string instance;
    std::string user;
};

std::string systemRegistryPath() {
    const char* named = std::getenv(registry::kSystemRegistryDirVariable);
    return named != nullptr && named[0] == '/' ? std::string(named)
                                               : std::string(registry::kDefaultSystemRegistryDir);
}

bool requireRoot(const char* command) {
    if (::geteuid() == 0) return true;
    std::cerr << "hwsched policy " << command << ": only root can change the policy\n";
    return false;
}

// The words of a line, as the policy reads them, for finding service lines.
bool isServiceLineOf(const std::string& line, const std::string& instance) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string verb, name;
    words >> verb >> name;
    return verb == "service" && name == instance;
}

// Rewrites the grant file without `instance`'s service line, plus `added`
// when given: a new file renamed over the old, so a reader sees either.
bool rewriteGrants(const std::string& instance, const std::string& added, std::string* error) {
    const std::string dir = policy::Policy::directory();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = dir + "/" + policy::kGrantFileName;
    std::string text;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!isServiceLineOf(line, instance)) text += line + "\n";
        }
    }
    if (text.empty()) {
        text = "# Who may register which instance: written by 'hwsched policy grant' and "
               "'revoke'.\n";
    }
    if (!added.empty()) text += added + "\n";
    const std::string temporary = path + ".new";
    os::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid() || ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

gid_t primaryGroupOf(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_gid;
    }
    return static_cast<gid_t>(uid);
}

// Opens (making it when missing) the system registry for a change of root's.
os::UniqueFd openRegistryForChange(const char* command) {
    os::Result<os::UniqueFd> dir = registry::openSystemRegistryDirectory(systemRegistryPath(), true);
    if (!dir.ok()) {
        std::cerr << "hwsched policy " << command << ": cannot use the system registry "
                  << systemRegistryPath() << "\n";
        return {};
    }
    return dir.take();
}

int runGrant(const PolicyOptions& options) {
    if (!requireRoot("grant")) return kExitFailure;
    const std::string instance = resolveInstance(options.instance);
    const std::optional<uid_t> uid = policy::resolveUser(options.user);
    if (!uid) {
        std::cerr << "hwsched policy grant: unknown user '" << options.user << "'\n";
        return kExitUsage;
    }
    std::string error;
    os::UniqueFd dir = openRegistryForChange("grant");
    if (!dir.valid()) return kExitFailure;
    if (!rewriteGrants(instance, "service " + instance + " " + options.user, &error) ||
        registry::prepareSystemName(dir.get(), instance, *uid, primaryGroupOf(*uid), &error) != STATUS_OK) {
        std::cerr << "hwsched policy grant: " << error << "\n";
        return kExitFailure;
    }
    const policy::Policy rules = policy::Policy::read(policy::Policy::directory());
    if (rules.serviceOf(instance) != uid) {
        std::cerr << "hwsched policy grant: warning: the policy files do not give " << instance
                  << " to " << policy::describeUser(*uid)
                  << " as a whole; 'hwsched policy check' says why\n";
    }
    std::cout << "granted " << instance << " to " << policy::describeUser(*uid) << "\n";
    return kExitOk;
}

int runRevoke(const PolicyOptions& options) {
    if (!requireRoot("revoke")) return kExitFailure;
    const std::string instance = resolveInstance(options.instance);
    std::string error;
    os::UniqueFd dir = openRegistryForChange("revoke");
    if (!dir.valid()) return kExitFailure;
    if (!rewriteGrants(instance, "", &error) ||
        registry::releaseSystemName(dir.get(), instance, &error) != STATUS_OK) {
        std::cerr << "hwsched policy revoke: " << error << "\n";
        return kExitFailure;
    }
    std::cout << "revoked " << instance << "\n";
    return kExitOk;
}

void printErrors(const policy::Policy& rules) {
    for (const policy::PolicyError& e : rules.errors()) {
        std::cerr << e.file << (e.line > 0 ? ":" + std::to_string(e.line) : "") << ": " << e.message << "\n";
    }
}

int runApply() {
    if (!requireRoot("apply")) return kExitFailure;
    const policy::Policy rules = policy::Policy::read(policy::Policy::directory());
    os::UniqueFd dir = openRegistryForChange("apply");
    if (!dir.valid()) return kExitFailure;
    int status = kExitOk;
    for (const auto& [instance, allowed] : rules.instances()) {
        if (!allowed.service) continue;
        std::string error;
        if (registry::prepareSystemName(dir.get(), instance, *allowed.service,
                                        primaryGroupOf(*allowed.service), &error) != STATUS_OK) {
            std::cerr << "hwsched policy apply: " << instance << ": " << error << "\n";
            status = kExitFailure;
        }
    }
    if (!rules.errors().empty()) status = kExitFailure;
    printErrors(rules);
    return status;
}

// Prints, for each instance the policy names, who may register and call it
// and every line that gives it: what holds, from the files that count.
int runCheck() {
    const std::string dir = policy::Policy::directory();
    const policy::Policy rules = policy::Policy::read(dir);
    // Nothing to check is a failure: a mistyped HWSCHED_POLICY_DIR or a
    // policy not yet written must not read as a policy found good.
    if (!rules.found()) {
        std::cerr << "hwsched policy check: there is no policy directory " << dir
                  << ": nothing to check (no instance is given to an account or open to other users)\n";
        return kExitFailure;
    }
    if (rules.fileCount() == 0 && rules.errors().empty()) {
        std::cerr << "hwsched policy check: " << dir << " holds no file named *" << policy::kPolicySuffix
                  << ": nothing to check (no instance is given to an account or open to other users)\n";
        return kExitFailure;
    }
    printErrors(rules);
    if (!rules.errors().empty()) {
        std::cerr << "hwsched policy check: " << rules.errors().size()
                  << " error(s); a file with an error, or a file or directory that is not trusted, gives no "
                     "access at all\n";
    }
    if (rules.grantLines().empty()) std::cout << "the policy in " << dir << " gives no instance away\n";
    for (const auto& [instance, allowed] : rules.instances()) {
        std::string lines;
        for (const policy::GrantLine& line : rules.grantLines()) {
            if (line.instance == instance) {
                lines += "    " + line.file + ":" + std::to_string(line.line) + ": " + line.text + "\n";
            }
        }
        if (lines.empty()) continue;  // named only by lines that give nothing
        std::cout << instance << "\n  registered by: "
                  << (allowed.service ? policy::describeUser(*allowed.service)
                                      : std::string("nobody (no service line gives it to an account)"))
                  << "\n  callable by: " << describeCallers(rules, instance, allowed.service) << "\n  from:\n"
                  << lines;
    }
    return rules.errors().empty() ? kExitOk : kExitFailure;
}

}  // namespace

Subcommand addPolicyCommand(CLI::App& app) {
    auto options = std::make_shared<PolicyOptions>();
    CLI::App* command = app.add_subcommand(
            "policy", "Give instance names to service accounts and read the access policy "
                      "(" + std::string(policy::kDefaultPolicyDir) + ", or HWSCHED_POLICY_DIR)");
    command->require_subcommand(1, 1);
    CLI::App* grant = command->add_subcommand(
            "grant", "Give INSTANCE to a service account (root): only it may register the name");
    grant->add_option("instance", options->instance, "Instance name (short or full)")->required();
    grant->add_option("--user", options->user, "The account: a user name or uid")->required();
    CLI::App* revoke = command->add_subcommand("revoke", "Take INSTANCE back (root)");
    revoke->add_option("instance", options->instance, "Instance name (short or full)")->required();
    CLI::App* check = command->add_subcommand(
            "check", "Print what the policy files allow, or their errors with file and line");
    CLI::App* apply = command->add_subcommand(
            "apply", "Prepare the system registry for every name the policy gives (root; at boot)");
    return {command, [=] {
                if (grant->parsed()) return runGrant(*options);
                if (revoke->parsed()) return runRevoke(*options);
                if (apply->parsed()) return runApply();
                (void)check;
                return runCheck();
            }};
}

}  // namespace hwsched::cli
