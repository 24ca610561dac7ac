// The registry through the C calls: name checks, liveness, takeover, list,
// waiting, and what a process leaves behind when it exits.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <dirent.h>
#include <hwsched/binder_introspection.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "echo_service.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;

// A directory that cannot be opened gives the same empty list as one without entries.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            // readdir reports these two entries for an existing directory, so without the check no
            // registry directory would ever count as empty.
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Gathers the registry's entries as pairs of instance name and pid. The callback is a plain
// function pointer and can capture nothing, so the vector travels through the context argument.
std::vector<std::pair<std::string, int32_t>> listed() {
    std::vector<std::pair<std::string, int32_t>> entries;
    // A failed call is recorded but does not end the helper; the caller still gets whatever was
    // collected.
    EXPECT_EQ(AServiceManager_listServices(
                      [](const char* instance, int32_t pid, void* context) {
                          // The pair builds a std::string from the name, so the entry stays valid
                          // whatever happens to the callback's pointer afterwards.
                          static_cast<std::vector<std::pair<std::string, int32_t>>*>(context)
                                  ->emplace_back(instance, pid);
                      },
                      &entries),
              STATUS_OK);
    return entries;
}

class ServiceManager : public MultiProcessTest {};

TEST_F(ServiceManager, IllFormedNamesAreRefusedBeforeTheyReachTheFileSystem) {
    ndk::SpAIBinder echo = makeEcho();
    // The shapes covered are empty, absolute, dot components, doubled or trailing slash, blank,
    // line break, and 256 characters, one more than the longest name accepted below.
    const std::string names[] = {
            "",          "/etc/passwd", "a/../../b", "..", ".", "a//b", "a/./b", "a/",
            "with space", "new\nline",  std::string(256, 'n'),
    };
    for (const std::string& name : names) {
        EXPECT_EQ(AServiceManager_addService(echo.get(), name.c_str()), EX_ILLEGAL_ARGUMENT)
                << name;
        // A lookup has no status to return, so an ill-formed name gives the same null as an absent
        // one, while add and remove tell the two apart.
        EXPECT_EQ(AServiceManager_checkService(name.c_str()), nullptr) << name;
        EXPECT_EQ(AServiceManager_removeService(name.c_str()), EX_ILLEGAL_ARGUMENT) << name;
    }
    EXPECT_EQ(AServiceManager_addService(nullptr, kEchoInstance), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(echo.get(), nullptr), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(nullptr), nullptr);
    // An error code alone would not show that nothing was written, so the directory itself must
    // still be empty after all the refused calls.
    EXPECT_TRUE(filesIn(registryDir()).empty());

    // The longest name is fine.
    const std::string longest = "a/" + std::string(253, 'b');
    // 2 + 253 makes 255 characters, and the name also shows that a single slash inside is
    // accepted.
    EXPECT_EQ(AServiceManager_addService(echo.get(), longest.c_str()), EX_NONE);
    EXPECT_EQ(AServiceManager_removeService(longest.c_str()), EX_NONE);
}

TEST_F(ServiceManager, NameOfALiveProcessIsRefusedAndOneLeftByADeadProcessIsTakenOver) {
    ChildProcess* service = spawnReady("echo_service");
    ASSERT_NE(service, nullptr);
    ndk::SpAIBinder echo = makeEcho();
    // The child is alive and holds the name. The listing that follows must still show the child's
    // pid, so the refused call has not replaced the entry.
    EXPECT_EQ(AServiceManager_addService(echo.get(), kEchoInstance), EX_ILLEGAL_STATE);
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, int32_t>>{
                                {kEchoInstance, service->pid()}}));

    // SIGKILL cannot be handled, so the child has no chance to remove its registration. Waiting
    // for the exit makes sure that the lookups below meet a dead owner and not one still dying.
    service->kill(SIGKILL);
    ASSERT_TRUE(service->waitExit());
    EXPECT_EQ(AServiceManager_checkService(kEchoInstance), nullptr);
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(AServiceManager_addService(echo.get(), kEchoInstance), EX_NONE);
    // This process's own registration comes back as the local object.
    ndk::SpAIBinder found(AServiceManager_checkService(kEchoInstance));
    EXPECT_EQ(found.get(), echo.get());
    // The rule for live owners holds for the caller's own process too: adding the same object
    // again is refused, not treated as a repeat that succeeds.
    EXPECT_EQ(AServiceManager_addService(echo.get(), kEchoInstance), EX_ILLEGAL_STATE);
    EXPECT_EQ(AServiceManager_removeService(kEchoInstance), EX_NONE);
    // A well-formed name that is not registered gives EX_ILLEGAL_STATE, in contrast to the
    // EX_ILLEGAL_ARGUMENT of an ill-formed one.
    EXPECT_EQ(AServiceManager_removeService(kEchoInstance), EX_ILLEGAL_STATE);
}

TEST_F(ServiceManager, WaitForServiceReturnsOnceTheServiceIsRegistered) {
    ndk::SpAIBinder found;
    hwsched::testing::Event returned;
    // The waiter starts before the service is spawned, so its call can already be waiting when the
    // name appears. If the service registers first the call must return just the same.
    std::thread waiter([&] {
        found = ndk::SpAIBinder(AServiceManager_waitForService(kEchoInstance));
        returned.notify();
    });
    ASSERT_NE(spawnReady("echo_service"), nullptr);
    ASSERT_TRUE(returned.waitFor());
    // The join also orders the waiter's write to found before the reads below, which take no lock.
    waiter.join();
    ASSERT_NE(found.get(), nullptr);
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    // A non-null binder could still be unusable, so one call is made through it: 1 goes in and 2
    // must come back.
    EXPECT_EQ(callEcho(found.get(), 1, &status), 2);
}

TEST_F(ServiceManager, GetServiceGivesUpOnANameThatNeverComes) {
    // Nothing in this test registers the name, so the call has to end by itself and report null.
    EXPECT_EQ(AServiceManager_getService("hwsched.test.INever/default"), nullptr);
}

TEST_F(ServiceManager, ServiceThatExitsLeavesNothingBehind) {
    ChildProcess* service = spawnReady("echo_service");
    ASSERT_NE(service, nullptr);
    // Shows that a running service does have a file here; without this the check for an empty
    // directory at the end would prove nothing.
    EXPECT_FALSE(filesIn(registryDir()).empty());
    service->closeCommands();  // the role returns: the process exits
    std::optional<int> exit = service->waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(ChildProcess::describe(*exit), "exit 0");
    EXPECT_EQ(AServiceManager_checkService(kEchoInstance), nullptr);
    // The null lookup above is not enough, since the entry of a killed process is looked up as
    // null too. Only the directory shows that the file is gone.
    EXPECT_TRUE(filesIn(registryDir()).empty());
}

TEST_F(ServiceManager, RegistryDirectoryThatOthersMayWriteIsRefused) {
    const std::string open_dir = registryDir() + "/open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir, so the write permission for
    // others is set by a separate chmod.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    hwsched::testing::ScopedEnv env(hwsched::testing::kRegistryDirVariable, open_dir);
    ndk::SpAIBinder echo = makeEcho();
    EXPECT_EQ(AServiceManager_addService(echo.get(), kEchoInstance), EX_ILLEGAL_STATE);
    EXPECT_EQ(AServiceManager_checkService(kEchoInstance), nullptr);
    // The null from checkService could also mean an absent name. The listing returns a status and
    // so shows that the directory itself was refused.
    EXPECT_NE(AServiceManager_listServices([](const char*, int32_t, void*) {}, nullptr),
              STATUS_OK);
}

TEST_F(ServiceManager, DescriptorOfAProxyIsTheRemoteObjectsWithoutAClass) {
    ASSERT_NE(spawnReady("echo_service"), nullptr);
    ndk::SpAIBinder remote(AServiceManager_checkService(kEchoInstance));
    ASSERT_NE(remote.get(), nullptr);
    // With no class attached to the proxy, the descriptor read next cannot have been taken from a
    // local class.
    ASSERT_EQ(AIBinder_getClass(remote.get()), nullptr);
    ASSERT_NE(AHwschedBinder_getInterfaceDescriptor(remote.get()), nullptr);
    EXPECT_STREQ(AHwschedBinder_getInterfaceDescriptor(remote.get()),
                 AIBinder_Class_getDescriptor(echoClass()));
    ndk::SpAIBinder local = makeEcho();
    EXPECT_STREQ(AHwschedBinder_getInterfaceDescriptor(local.get()),
                 AIBinder_Class_getDescriptor(echoClass()));
    EXPECT_EQ(AHwschedBinder_getInterfaceDescriptor(nullptr), nullptr);
}

TEST_F(ServiceManager, RegistryDirectoryIsTheOneTheEnvironmentNames) {
    char path[4096];
    ASSERT_EQ(AHwschedRegistry_getDirectory(path, sizeof path), STATUS_OK);
    EXPECT_EQ(std::string(path), registryDir());
    // Exactly the path and its NUL fit; one byte less does not.
    EXPECT_EQ(AHwschedRegistry_getDirectory(path, registryDir().size()), STATUS_BAD_INDEX);
    // The refused call must leave the earlier result in the buffer, neither cut short nor cleared.
    EXPECT_EQ(std::string(path), registryDir());
    EXPECT_EQ(AHwschedRegistry_getDirectory(path, registryDir().size() + 1), STATUS_OK);
    EXPECT_EQ(AHwschedRegistry_getDirectory(nullptr, 1), STATUS_UNEXPECTED_NULL);
    // From here to the end of the test the variable holds a relative path, which is refused even
    // though the buffer is large enough.
    hwsched::testing::ScopedEnv relative(hwsched::testing::kRegistryDirVariable, "not/absolute");
    EXPECT_EQ(AHwschedRegistry_getDirectory(path, sizeof path), STATUS_BAD_VALUE);
}

}  // namespace
}  // namespace hwsched::runtime::testing
