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
// The files grant access, so, as with sudoers, only the trusted may write
// them: the directory and each file must be owned by root (or the registry's
// own user, for a policy read on behalf of a per-user registry), writable by
// nobody else, and not reached through a symbolic link. Each file is opened
// without following links from a descriptor of the checked directory, and
// what was opened is checked, so that a path swapped between the check and
// the read is never followed. A directory or file that fails is reported
// with the reason and gives nothing; its contents are not read.
//
// Parsing uses the standard library and the C library's user and group
// database only, so the runtime can read the policy itself.
#pragma once

#include <sys/stat.h>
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
// The file `hwsched policy allow` adds its allow lines to.
inline constexpr const char* kAllowFileName = "allow.policy";

// A policy file larger than this is an error of its own: the runtime reads
// the policy while it admits a peer, and no administrator writes a megabyte
// of access lines.
inline constexpr size_t kMaxPolicyFileBytes = 1 << 20;

struct PolicyError {
    std::string file;
    int line = 0;  // 0: the file (or the directory) as a whole
    std::string message;
};

// One line that gives something, as counted: from a file without errors,
// and a service line only while no other file gives the name to another.
struct GrantLine {
    std::string file;
    int line;
    std::string instance;
    std::string text;  // the line's words, one blank between each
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
    // Reads every policy file of `dir`, trusting files and a directory owned
    // by root or by `owner`. A missing directory is an empty policy (found()
    // says so); one that cannot be read or is not trusted is an error.
    static Policy read(const std::string& dir, uid_t owner = 0);
    // Adds the lines of one file's text, as if read from `file`.
    void addText(std::string_view text, const std::string& file);

    const std::vector<PolicyError>& errors() const { return errors_; }
    const std::map<std::string, InstanceRules>& instances() const { return instances_; }
    // Every line that gives something, in the order read.
    const std::vector<GrantLine>& grantLines() const { return grant_lines_; }
    // Whether read() found the directory, and the policy files it read.
    bool found() const { return found_; }
    size_t fileCount() const { return file_count_; }

    // Whether `caller` may call `instance`, served by `owner`.
    bool mayCall(std::string_view instance, uid_t owner, const Caller& caller) const;
    // The user the policy gives `instance` to, if any.
    std::optional<uid_t> serviceOf(std::string_view instance) const;

  private:
    std::map<std::string, InstanceRules> instances_;
    std::map<std::string, std::string> service_sources_;  // instance -> "file:line" of its service line
    std::vector<std::string> conflicting_;                // names given to two users
    std::vector<PolicyError> errors_;
    std::vector<GrantLine> grant_lines_;
    bool found_ = false;
    size_t file_count_ = 0;
};

// Why a policy directory or file with the owner and mode of `st` is not
// trusted ("it belongs to ...", "group or others may write to it ..."), or
// nothing when it is: owned by root or by `owner`, and writable by nobody
// else. A link is refused before this, by not following it.
std::optional<std::string> untrustedBecause(const struct stat& st, uid_t owner = 0);

// "NAME (uid N)" or "uid N" for a user that has no name.
std::string describeUser(uid_t uid);
std::string describeGroup(gid_t gid);
// A user name or a numeric id; nothing when neither.
std::optional<uid_t> resolveUser(std::string_view word);
std::optional<gid_t> resolveGroup(std::string_view word);

}  // namespace hwsched::policy
