// Test support for tests that run their peers in other processes.
//
// Link hwsched_testsupport_main (it brings GoogleTest and a main that also
// runs roles). A child is the test binary itself, started fresh with a role,
// never a fork that would inherit the runtime's threads and locks:
//
//     #include "support/multiprocess.h"
//
//     using hwsched::testing::MultiProcessTest;
//
//     HWSCHED_TEST_ROLE(sched_service) {
//         // register a service here (the registry directory is already in
//         // the environment), then:
//         hwsched::testing::reportReady();
//         hwsched::testing::readCommand();  // serve until the parent says so, or goes
//         return 0;
//     }
//
//     class SchedAcrossProcesses : public MultiProcessTest {};
//
//     TEST_F(SchedAcrossProcesses, ClientGetsAnAnswer) {
//         hwsched::testing::ChildProcess* service = spawnReady("sched_service", {"--extra", "arg"});
//         ASSERT_TRUE(service);
//         // ... talk to it ...
//         service->kill(SIGKILL);                      // kill it on purpose
//         std::optional<int> status = service->waitExit();  // bounded
//         ASSERT_TRUE(status);
//     }   // TearDown kills and reaps whatever still runs
//
// In CMake:
//
//     add_executable(my_tests my_test.cc)
//     target_link_libraries(my_tests PRIVATE hwsched_testsupport_main ...)
//     gtest_discover_tests(my_tests DISCOVERY_MODE PRE_TEST
//       PROPERTIES TIMEOUT 120 LABELS "cross-process")
//
// Bounded waits for threads inside one process: Event and Counter
// (support/wait.h). Every wait in this library takes a bound, kDefaultWait
// unless given.
#pragma once

#include "support/child_process.h"
#include "support/multiprocess_test.h"
#include "support/registry_dir.h"
#include "support/role.h"
#include "support/wait.h"
