/*
 * Which far clients may call which exported instances: the files named
 * "*.bridge" in the policy directory (HWSCHED_POLICY_DIR, else
 * /etc/hwsched), read in name order at each new link, so a change needs no
 * restart. '#' starts a comment; words are separated by blanks:
 *
 *     allow INSTANCE client NAME     a client whose certificate's common name
 *                                    is NAME may call INSTANCE
 *     allow INSTANCE every-client    every client whose certificate the CA
 *                                    signed may call INSTANCE
 *
 * INSTANCE is a full instance name. Nobody may call an instance without a
 * line. A file is trusted as the other policy files are: a regular file,
 * not a symbolic link, owned by root or by the exporter's own user and
 * writable by its owner alone, in a directory held to the same rule. An
 * error never opens access: a file with a malformed line, or one that is
 * not trusted, gives nothing, and the error names the file and line.
 */
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hwsched::bridge {

inline constexpr std::string_view kBridgePolicySuffix = ".bridge";

class BridgePolicy {
  public:
    // Reads the files of `dir`; a missing directory is an empty policy.
    static BridgePolicy read(const std::string& dir);
    // Adds one file's text, as if read from `file`.
    void addText(std::string_view text, const std::string& file);

    bool mayCall(const std::string& instance, const std::string& client) const;
    // "file:line: message" for each error.
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    std::map<std::string, std::set<std::string>> clients_;
    std::set<std::string> everyClient_;
    std::vector<std::string> errors_;
};

}  // namespace hwsched::bridge
