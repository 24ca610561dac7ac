/*
 * The benchmark executable is also its own peer: started with
 * "--role NAME ARGS...", it runs that role (a server, a load client) instead
 * of the suite. Each source file registers the roles it provides.
 */
#pragma once

#include <string>
#include <vector>

namespace hwsched::bench {

// Runs the role with its arguments; the result is the process's exit code.
using RoleMain = int (*)(const std::vector<std::string>& args);

struct RoleRegistration {
    RoleRegistration(const char* name, RoleMain main);
};

// The role's main, or null when no role has that name.
RoleMain FindRole(const std::string& name);

}  // namespace hwsched::bench
