// hwsched policy grant INSTANCE --user USER | revoke INSTANCE
//              | allow|disallow INSTANCE (--user USER | --group GROUP | --everyone)
//              | check | apply
//
// grant and revoke keep their lines in the policy directory's
// services.policy, and prepare (or take back) the instance's name in the
// system registry, so that no one else can register it even while its
// service is down. allow adds an allow line to allow.policy; disallow takes
// that line out of every policy file that has it. apply prepares every name
// the policy gives, as at boot, when the registry (under /run) starts empty.
//
// A revoked name is no longer found, but a process that serves it keeps the
// connections it has: revoke says so, with its pid, rather than stop a
// process that may serve other names too. A service reads the policy for
// each new connection, so allow and disallow hold from the next one.
#include "instance.h"
#include "policy_files.h"
#include "subcommands.h"
#include "system_access.h"

#include <hwsched/binder_service.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    std::string group;
    bool everyone = false;
};

// The environment may name another directory, but only by an absolute path. An unset, empty or
// relative value, such as run/names, gives the default, since a relative path would change meaning
// with the working directory.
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

// The words of a line, as the policy reads them: '#' starts a comment.
std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool isServiceLineOf(const std::string& line, const std::string& instance) {
    const std::vector<std::string> words = wordsOf(line);
    return words.size() >= 2 && words[0] == "service" && words[1] == instance;
}

// Who an allow line names: "user", "group" or "everyone", and the id.
struct Allowed {
    std::string kind;
    unsigned long id = 0;
    bool operator==(const Allowed& other) const { return kind == other.kind && id == other.id; }
};

// What `options` names (--user, --group or --everyone), or an error.
std::optional<Allowed> allowedOf(const PolicyOptions& options, std::string* error) {
    if (options.everyone) return Allowed{"everyone", 0};
    if (options.user.empty() && options.group.empty()) {
        *error = "say who: --user USER, --group GROUP or --everyone";
        return std::nullopt;
    }
    if (!options.user.empty()) {
        if (std::optional<uid_t> uid = policy::resolveUser(options.user)) return Allowed{"user", *uid};
        *error = "unknown user '" + options.user + "'";
    } else if (std::optional<gid_t> gid = policy::resolveGroup(options.group)) {
        return Allowed{"group", *gid};
    } else {
        *error = "unknown group '" + options.group + "'";
    }
    return std::nullopt;
}

// Whether `line` is an allow line of `instance` for `who`, names and
// numeric ids alike.
bool isAllowLineOf(const std::string& line, const std::string& instance, const Allowed& who) {
    const std::vector<std::string> words = wordsOf(line);
    if (words.size() < 3 || words[0] != "allow" || words[1] != instance || words[2] != who.kind) return false;
    if (who.kind == "everyone") return words.size() == 3;
    if (words.size() != 4) return false;
    const std::optional<unsigned long> id = who.kind == "user" ? std::optional<unsigned long>(policy::resolveUser(words[3]))
                                                                : std::optional<unsigned long>(policy::resolveGroup(words[3]));
    return id == who.id;
}

// Rewrites file `name` of the policy directory without the lines that
// `drop` picks, plus `added` when given. Says which lines went.
template <typename Drop>
bool rewritePolicyFile(const PolicyDirectory& dir, const std::string& name, const char* header, Drop drop,
                       const std::string& added, std::vector<std::string>* dropped, std::string* error) {
    const std::optional<std::string> old = dir.read(name, error);
    if (!old) return false;
    std::string text;
    std::istringstream in(*old);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (drop(line)) {
            dropped->push_back(dir.path() + "/" + name + ":" + std::to_string(number) + ": " + line);
        } else {
            text += line + "\n";
        }
    }
    if (text.empty() && header != nullptr) text = header;
    if (!added.empty()) text += added + "\n";
    if (text == *old) return true;
    return dir.write(name, text, error);
}

std::optional<PolicyDirectory> openPolicyDirectory(const char* command) {
    std::string error;
    std::optional<PolicyDirectory> dir = PolicyDirectory::open(policy::Policy::directory(), &error);
    if (!dir) std::cerr << "hwsched policy " << command << ": " << error << "\n";
    return dir;
}

// Rewrites the grant file without `instance`'s service line, plus `added`
// when given.
bool rewriteGrants(const std::string& instance, const std::string& added, std::string* error) {
    std::optional<PolicyDirectory> dir = PolicyDirectory::open(policy::Policy::directory(), error);
    std::vector<std::string> dropped;
    return dir && rewritePolicyFile(
                          *dir, policy::kGrantFileName,
                          "# Who may register which instance: written by 'hwsched policy grant' and 'revoke'.\n",
                          [&](const std::string& line) { return isServiceLineOf(line, instance); }, added,
                          &dropped, error);
}

gid_t primaryGroupOf(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    // The call also returns 0 when the uid has no entry, so found must be tested too.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_gid;
    }
    // Without an account entry the uid's number serves as the group: uid 1234 gives gid 1234.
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
    // Checked before anything is opened or written, so a mistyped user changes nothing.
    if (!uid) {
        std::cerr << "hwsched policy grant: unknown user '" << options.user << "'\n";
        return kExitUsage;
    }
    std::string error;
    // Opened before the grant file is touched, so an unusable registry leaves the file as it was.
    os::UniqueFd dir = openRegistryForChange("grant");
    if (!dir.valid()) return kExitFailure;
    // The grant file comes first, and a failure there skips the registry step. Both report through
    // the same error text.
    if (!rewriteGrants(instance, "service " + instance + " " + options.user, &error) ||
        registry::prepareSystemName(dir.get(), instance, *uid, primaryGroupOf(*uid), &error) != STATUS_OK) {
        std::cerr << "hwsched policy grant: " << error << "\n";
        return kExitFailure;
    }
    // Reads the policy back as a whole, since the new line alone does not settle what the files
    // together give. A mismatch is only a warning and the command still succeeds.
    const policy::Policy rules = policy::Policy::read(policy::Policy::directory());
    if (rules.serviceOf(instance) != uid) {
        std::cerr << "hwsched policy grant: warning: the policy files do not give " << instance
                  << " to " << policy::describeUser(*uid)
                  << " as a whole; 'hwsched policy check' says why\n";
    }
    std::cout << "granted " << instance << " to " << policy::describeUser(*uid) << "\n";
    return kExitOk;
}

// Who serves `instance` in the system registry now: its pid, 0 while only
// the service manager's socket is there; nothing when it is not served.
std::optional<int32_t> servingPid(const std::string& instance) {
    ::setenv("HWSCHED_REGISTRY", "system", 1);
    std::pair<const std::string*, std::optional<int32_t>> found{&instance, std::nullopt};
    (void)AHwschedService_list(
            [](const char* name, int32_t pid, uint32_t, void* context) {
                auto* wanted = static_cast<std::pair<const std::string*, std::optional<int32_t>>*>(context);
                if (*wanted->first == name) wanted->second = pid;
            },
            &found);
    return found.second;
}

int runRevoke(const PolicyOptions& options) {
    if (!requireRoot("revoke")) return kExitFailure;
    const std::string instance = resolveInstance(options.instance);
    std::string error;
    os::UniqueFd dir = openRegistryForChange("revoke");
    if (!dir.valid()) return kExitFailure;
    // Asked before the name's record goes, which is what the list reads.
    const std::optional<int32_t> serving = servingPid(instance);
    if (!rewriteGrants(instance, "", &error) ||
        registry::releaseSystemName(dir.get(), instance, &error) != STATUS_OK) {
        std::cerr << "hwsched policy revoke: " << error << "\n";
        return kExitFailure;
    }
    std::cout << "revoked " << instance << "\n";
    if (serving && *serving > 0) {
        std::cerr << "hwsched policy revoke: warning: pid " << *serving << " still serves " << instance
                  << " to the clients connected to it; no new client finds it, and it cannot register the "
                     "name again. Stop that process (its unit, or kill "
                  << *serving << ") to end its service\n";
    } else if (serving) {
        std::cerr << "hwsched policy revoke: warning: the service manager still holds a socket for " << instance
                  << " (" << systemRegistryPath() << "/" << registry::activationSocketName(instance)
                  << "), so callers still find it; stop and disable that socket unit\n";
    }
    return kExitOk;
}

// The instance and the caller that allow and disallow name; nothing, with
// the refusal said and `exit` set, when they cannot change the policy.
struct CallerChange {
    std::string instance;
    Allowed who;
};
std::optional<CallerChange> callerChange(const char* command, const PolicyOptions& options, int* exit) {
    *exit = kExitFailure;
    if (!requireRoot(command)) return std::nullopt;
    std::string error;
    const std::optional<Allowed> who = allowedOf(options, &error);
    if (!who) {
        std::cerr << "hwsched policy " << command << ": " << error << "\n";
        *exit = kExitUsage;
        return std::nullopt;
    }
    return CallerChange{resolveInstance(options.instance), *who};
}

// The first line that counts and allows `who` to call `instance`.
const policy::GrantLine* allowingLine(const policy::Policy& rules, const std::string& instance, const Allowed& who) {
    for (const policy::GrantLine& given : rules.grantLines()) {
        if (isAllowLineOf(given.text, instance, who)) return &given;
    }
    return nullptr;
}

int runAllow(const PolicyOptions& options) {
    int exit = kExitOk;
    const std::optional<CallerChange> change = callerChange("allow", options, &exit);
    if (!change) return exit;
    const std::string line = "allow " + change->instance + " " + change->who.kind +
                             (change->who.kind == "everyone" ? "" : " " + options.user + options.group);
    const policy::Policy before = policy::Policy::read(policy::Policy::directory());
    if (const policy::GrantLine* given = allowingLine(before, change->instance, change->who)) {
        std::cout << "already allowed: " << given->file << ":" << given->line << ": " << given->text << "\n";
        return kExitOk;
    }
    std::optional<PolicyDirectory> dir = openPolicyDirectory("allow");
    std::vector<std::string> dropped;
    std::string error;
    if (!dir || !rewritePolicyFile(
                        *dir, policy::kAllowFileName,
                        "# Who may call which instance: written by 'hwsched policy allow' and 'disallow'.\n",
                        [&](const std::string& l) { return isAllowLineOf(l, change->instance, change->who); },
                        line, &dropped, &error)) {
        if (dir) std::cerr << "hwsched policy allow: " << error << "\n";
        return kExitFailure;
    }
    std::cout << "allowed: " << line << "\n";
    if (allowingLine(policy::Policy::read(dir->path()), change->instance, change->who) != nullptr) return kExitOk;
    std::cerr << "hwsched policy allow: warning: the line gives nothing yet (a file or the directory has an error "
                 "or is not trusted); 'hwsched policy check' says why\n";
    return kExitFailure;
}

int runDisallow(const PolicyOptions& options) {
    int exit = kExitOk;
    const std::optional<CallerChange> change = callerChange("disallow", options, &exit);
    if (!change) return exit;
    std::optional<PolicyDirectory> dir = openPolicyDirectory("disallow");
    if (!dir) return kExitFailure;
    // Out of every file that has it: an administrator asks that the caller
    // no longer be let in, not that one file change.
    std::vector<std::string> dropped;
    int status = kExitOk;
    for (const std::string& name : dir->files()) {
        std::string error;
        if (!rewritePolicyFile(
                    *dir, name, nullptr,
                    [&](const std::string& l) { return isAllowLineOf(l, change->instance, change->who); }, "",
                    &dropped, &error)) {
            std::cerr << "hwsched policy disallow: " << error << "\n";
            status = kExitFailure;
        }
    }
    for (const std::string& line : dropped) std::cout << "removed " << line << "\n";
    if (dropped.empty() && status == kExitOk) {
        std::cerr << "hwsched policy disallow: no line of " << dir->path() << " allows that\n";
        status = kExitFailure;
    }
    // What still lets every caller in, so that a removal is not taken for a refusal.
    const Allowed everyone{"everyone", 0};
    const policy::GrantLine* open = allowingLine(policy::Policy::read(dir->path()), change->instance, everyone);
    if (open != nullptr && !(change->who == everyone)) {
        std::cerr << "hwsched policy disallow: warning: " << change->instance << " is still open to everyone: "
                  << open->file << ":" << open->line << "\n";
    }
    return status;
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

// Adds the caller options of allow and disallow: one of --user, --group, --everyone.
void addCallerOptions(CLI::App& command, PolicyOptions& options) {
    CLI::Option* user = command.add_option("--user", options.user, "A user who may call: a name or uid");
    CLI::Option* group =
            command.add_option("--group", options.group, "A group whose members may call: a name or gid");
    CLI::Option* everyone = command.add_flag("--everyone", options.everyone, "Every user");
    user->excludes(group, everyone);
    group->excludes(everyone);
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
    CLI::App* revoke = command->add_subcommand(
            "revoke", "Take INSTANCE back (root); a process serving it is named, not stopped");
    revoke->add_option("instance", options->instance, "Instance name (short or full)")->required();
    CLI::App* allow = command->add_subcommand(
            "allow", "Let a user, a group's members or everyone call INSTANCE (root; in " +
                             std::string(policy::kAllowFileName) + ")");
    allow->add_option("instance", options->instance, "Instance name (short or full)")->required();
    addCallerOptions(*allow, *options);
    CLI::App* disallow = command->add_subcommand(
            "disallow", "Remove the lines that let that user, group or everyone call INSTANCE (root; from "
                        "every policy file)");
    disallow->add_option("instance", options->instance, "Instance name (short or full)")->required();
    addCallerOptions(*disallow, *options);
    CLI::App* check = command->add_subcommand(
            "check", "Print every line that gives, and who may register and call each instance, or the "
                     "errors with file and line (exit 1 also when there is nothing to check)");
    CLI::App* apply = command->add_subcommand(
            "apply", "Prepare the system registry for every name the policy gives (root; at boot)");
    return {command, [=] {
                if (grant->parsed()) return runGrant(*options);
                if (revoke->parsed()) return runRevoke(*options);
                if (allow->parsed()) return runAllow(*options);
                if (disallow->parsed()) return runDisallow(*options);
                if (apply->parsed()) return runApply();
                (void)check;
                return runCheck();
            }};
}

}  // namespace hwsched::cli
