// The access policy of the system registry: who may register an instance
// name, and who may call it.
//
// The policy is every file named "*.policy" in the policy directory
// (HWSCHED_POLICY_DIR, else /etc/hwsched), read in the order of their names.
// A file is lines; '#' starts a comment that runs to the end of its line, and
// words are separated by blanks:
//
//     service INSTANCE USER           USER alone may register INSTANCE
//     allow INSTANCE user USER        USER may call INSTANCE
//     allow INSTANCE group GROUP      members of GROUP may call INSTANCE
//     allow INSTANCE everyone         every user may call INSTANCE
//
// USER and GROUP are names or numeric ids. Root and the user that serves an
// instance may always call it; nobody else may unless a line allows it, so
// an instance without lines is open to those two only.
//
// An error never opens access: a file that holds a malformed line (an
// unknown word, a missing or extra word, an ill-formed instance name, an
// unknown user or group) gives nothing, none of its lines counts, and each
// error is reported with its file and line. Two files that give one name to
// different users give it to neither.
//
// Parsing uses the standard library and the C library's user and group
// database only, so the runtime can read the policy itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hwsched::policy {

inline constexpr const char* kPolicyDirVariable = "HWSCHED_POLICY_DIR";
inline constexpr const char* kDefaultPolicyDir = "/etc/hwsched";
inline constexpr std::string_view kPolicySuffix = ".policy";
// The file `hwsched policy grant` keeps its service lines in.
inline constexpr const char* kGrantFileName = "services.policy";

// A policy file larger than this is an error of its own: the runtime reads
// the policy while it admits a peer, and no administrator writes a megabyte
// of access lines.
inline constexpr size_t kMaxPolicyFileBytes = 1 << 20;

struct PolicyError {
    std::string file;
    int line = 0;  // 0: the file as a whole
    std::string message;
};

// Who may call one instance, beside root and the instance's own user.
struct InstanceRules {
    std::optional<uid_t> service;  // who may register it; none: nobody was given it
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    bool everyone = false;
};

// Kernel credentials of a peer: its uid, its primary group and the
// supplementary groups it has.
struct Caller {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

class Policy {
  public:
    // The directory the environment names.
    static std::string directory();
    // Reads every policy file of `dir`. A missing directory is an empty
    // policy; one that cannot be read is an error.
    static Policy read(const std::string& dir);
    // Adds the lines of one file's text, as if read from `file`.
    void addText(std::string_view text, const std::string& file);

    const std::vector<PolicyError>& errors() const { return errors_; }
    const std::map<std::string, InstanceRules>& instances() const { return instances_; }

    // Whether `caller` may call `instance`, served by `owner`.
    bool mayCall(std::string_view instance, uid_t owner, const Caller& caller) const;
    // The user the policy gives `instance` to, if any.
    std::optional<uid_t> serviceOf(std::string_view instance) const;

  private:
    std::map<std::string, InstanceRules> instances_;
    std::map<std::string, std::string> service_sources_;  // instance -> "file:line" of its service line
    std::vector<std::string> conflicting_;                // names given to two users
    std::vector<PolicyError> errors_;
};

// "NAME (uid N)" or "uid N" for a user that has no name.
std::string describeUser(uid_t uid);
std::string describeGroup(gid_t gid);
// A user name or a numeric id; nothing when neither.
std::optional<uid_t> resolveUser(std::string_view word);
std::optional<gid_t> resolveGroup(std::string_view word);

}  // namespace hwsched::policy
