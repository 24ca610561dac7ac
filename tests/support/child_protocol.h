// What a child and its parent agree on: where the pipes are and how lines
// look. Private to the test support library.
#pragma once

namespace hwsched::testing {

// The child's ends of the two pipes, at fixed numbers after exec.
inline constexpr int kReportFd = 3;
inline constexpr int kCommandFd = 4;

inline constexpr const char* kRoleFlag = "--role=";
inline constexpr const char* kReadyLine = "ready";
// The parent's pid, so that a child whose parent died before the child set
// PR_SET_PDEATHSIG notices and leaves.
inline constexpr const char* kParentPidVariable = "HWSCHED_TEST_PARENT_PID";

}  // namespace hwsched::testing
