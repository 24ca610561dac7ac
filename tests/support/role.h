// Roles: functions a test binary runs when started as its own child.
//
// A role is registered at namespace scope in a test file:
//
//     HWSCHED_TEST_ROLE(echo_service) {
//         // args: the arguments given to spawn() after the role.
//         hwsched::testing::reportReady();
//         while (auto line = hwsched::testing::readCommand()) { ... }
//         return 0;  // the child's exit code
//     }
//
// and started with ChildProcess::spawn("echo_service", {...}). The binary's
// main (hwsched_testsupport_main) runs the role named by --role=NAME instead
// of the tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace hwsched::testing {

using RoleFunction = int (*)(const std::vector<std::string>& args);

class RoleRegistrar {
public:
    RoleRegistrar(const char* name, RoleFunction function);
};

// Runs the role that argv names with --role=NAME and returns its exit code;
// without --role, runs the GoogleTest tests. The main of every test binary
// that starts children.
int runRoleOrTests(int argc, char** argv);

// In a child: tells the parent that the child is ready (ChildProcess::waitReady).
void reportReady();
// In a child: sends one line (no '\n' inside) to the parent (ChildProcess::readLine).
bool report(const std::string& line);
// In a child: report() writes to a copy of its descriptor from now on, so
// that the role may put something else at descriptor 3 (the first that a
// service manager hands in). False when it cannot be copied.
bool moveReportsOffFirstDescriptor();
// In a child: the next line the parent sent (ChildProcess::sendLine); nothing
// when the parent closed its end or the bound passed.
std::optional<std::string> readCommand(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

}  // namespace hwsched::testing

#define HWSCHED_TEST_ROLE(name)                                                                       \
    static int hwschedTestRole_##name(const std::vector<std::string>& args);                          \
    static const ::hwsched::testing::RoleRegistrar hwschedTestRoleRegistrar_##name(#name,             \
                                                                                   hwschedTestRole_##name); \
    static int hwschedTestRole_##name([[maybe_unused]] const std::vector<std::string>& args)
