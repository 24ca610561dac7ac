// What the registry directory holds and shows: a SIGKILLed service's files
// are gone once its name is registered again, socket names carry only pids
// (nothing another user could use), and a registry others may read is
// refused.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;

std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// The sockets in `directory`, and how many of them /proc/net/unix, which
// every user of the host may read, shows by name.
std::vector<std::string> socketsIn(const std::string& directory, long* published) {
    std::vector<std::string> sockets;
    for (const std::string& name : entriesOf(directory)) {
        struct stat st;
        if (::lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) sockets.push_back(name);
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    *published = 0;
    while (std::getline(table, line)) {
        for (const std::string& name : sockets) {
            const std::string suffix = "/" + name;
            *published += line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
    }
    return sockets;
}

bool digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "@PID" (a process's listener) or "svc@PID.N" (an instance's socket).
bool namesOnlyAPid(const std::string& name) {
    if (name.rfind("svc@", 0) == 0) {
        const size_t dot = name.find('.');
        return dot != std::string::npos && digits(name.substr(4, dot - 4)) && digits(name.substr(dot + 1));
    }
    return name.size() > 1 && name[0] == '@' && digits(name.substr(1));
}

// Whether an entry is a file of process `pid`: "@PID" or "svc@PID.N".
bool names(const std::vector<std::string>& entries, const std::string& pid) {
    for (const std::string& entry : entries) {
        if (entry == "@" + pid || entry.rfind("svc@" + pid + ".", 0) == 0) return true;
    }
    return false;
}

class RegistryHygiene : public ReliabilityTest {};

TEST_F(RegistryHygiene, AKilledServiceLeavesNothingOnceItsNameIsRegisteredAgain) {
    ChildProcess* first = startService();
    ASSERT_NE(first, nullptr);
    const std::string dead = std::to_string(first->pid());
    ASSERT_TRUE(names(entriesOf(registryDir()), dead));
    ASSERT_TRUE(first->kill(SIGKILL));
    ASSERT_TRUE(first->waitExit());
    // It had no chance to clean up.
    const std::vector<std::string> left = entriesOf(registryDir());
    EXPECT_TRUE(names(left, dead));

    ChildProcess* second = startService();
    ASSERT_NE(second, nullptr);
    const std::vector<std::string> now = entriesOf(registryDir());
    EXPECT_FALSE(names(now, dead)) << "files of the killed service are still there";
    EXPECT_TRUE(names(now, std::to_string(second->pid())));
    int32_t answer = 0;
    ndk::SpAIBinder binder = findService();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);
    printFigures("dead-service-files", {{"files_left_by_killed", static_cast<long>(left.size())},
                                        {"files_after_new_registration", static_cast<long>(now.size())}});
}

TEST_F(RegistryHygiene, SocketNamesThatEveryUserSeesCarryOnlyPids) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service);
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    ASSERT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);
    // The service's instance socket and its listener for calls.
    long published = 0;
    const std::vector<std::string> sockets = socketsIn(registryDir(), &published);
    EXPECT_GE(sockets.size(), 2u);
    EXPECT_GE(published, 1) << "the socket table shows none of them: nothing was checked";
    for (const std::string& name : sockets) EXPECT_TRUE(namesOnlyAPid(name)) << name;
    printFigures("socket-names", {{"sockets", static_cast<long>(sockets.size())}, {"published", published}});
}

TEST_F(RegistryHygiene, AServiceRefusesARegistryDirectoryOthersMayRead) {
    const std::string open = registryDir() + "/readable-by-all";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ChildProcess& service = spawn("reliability_service", {"4"}, {{"HWSCHED_REGISTRY_DIR", open}});
    std::optional<int> status = service.waitExit();
    ASSERT_TRUE(status) << "the service served from a registry others may read";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << ChildProcess::describe(*status);
    EXPECT_TRUE(entriesOf(open).empty());
}

}  // namespace
}  // namespace hwsched::reliability
