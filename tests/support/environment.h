// The environment and argument lists a test hands to a process it starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::testing {

// Variables to set (a value) or remove (nothing); the rest is this process's.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with changes applied, as NAME=VALUE entries.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes);

// Null-terminated pointers into words, as posix_spawn and execve take them;
// valid while words is.
std::vector<char*> execPointers(std::vector<std::string>& words);

}  // namespace hwsched::testing
