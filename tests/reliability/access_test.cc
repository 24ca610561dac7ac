// Who may reach a service: the registry directory and its files belong to
// the user alone, a process of another user can neither register, find nor
// call, and the calling identity a service sees is always its peer's.
#include <android/binder_manager.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fixture.h"
#include "os/unix_socket.h"
#include "registry/registry.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;

// Given to setpriv as both user and group id, then looked for in the intruder's report to prove
// that the switch took place.
constexpr uid_t kNobody = 65534;

// Run as another user. args: the path of the service's socket. Reports what
// each attempt gave.
HWSCHED_TEST_ROLE(intruder) {
    // Sent before the attempts, so a failed waitReady in the parent means that the process did not
    // start, not that an attempt was refused.
    hwsched::testing::reportReady();
    os::Result<registry::Registry> registry = registry::Registry::open();
    ndk::SpAIBinder found(AServiceManager_checkService(kInstance));
    ndk::SpAIBinder own = makeObject();
    const binder_exception_t added = AServiceManager_addService(own.get(), "hwsched.test.IIntruder/default");
    os::Result<os::UniqueFd> connected = os::connectUnix(args.at(0));
    // The outcomes go out on one line, which the test searches by key. The effective uid is
    // included because the refusals prove nothing unless the process really runs as the other
    // user. A connect that succeeds prints 0, a failed one its status.
    hwsched::testing::report("uid=" + std::to_string(::geteuid()) + " open=" + std::to_string(registry.status()) +
                             " found=" + std::to_string(found.get() != nullptr) + " add=" + std::to_string(added) +
                             " connect=" + std::to_string(connected.ok() ? 0 : connected.status()));
    return 0;
}

// Reports the identity the service saw for this process's call, and its own.
HWSCHED_TEST_ROLE(identity_client) {
    ndk::SpAIBinder service = findService();
    uid_t uid = 0;
    pid_t pid = 0;
    // Leaving here sends no report, so the parent lacks the line it asserts on.
    if (service.get() == nullptr || whoCalls(service.get(), &uid, &pid) != STATUS_OK) return 2;
    hwsched::testing::report(std::to_string(uid) + " " + std::to_string(pid) + " " + std::to_string(::getuid()) + " " +
                             std::to_string(::getpid()));
    return 0;
}

class Access : public ReliabilityTest {};

TEST_F(Access, RegistryDirectoryAndItsFilesBelongToTheUserAlone) {
    ChildProcess* service = startService();
    ASSERT_TRUE(service);
    struct stat dir;
    // lstat does not follow links, so a symbolic link in the directory's place would fail the
    // S_ISDIR check.
    ASSERT_EQ(::lstat(registryDir().c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.st_uid, ::geteuid());

    long files = 0, sockets = 0;
    DIR* listing = ::opendir(registryDir().c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        // Skips the "." and ".." entries, which are directories and would fail the type check
        // below; a dot file such as ".a" is still checked.
        if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || entry->d_name[1] == '.')) continue;
        struct stat st;
        ASSERT_EQ(::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW), 0);
        ++files;
        sockets += S_ISSOCK(st.st_mode);
        EXPECT_EQ(st.st_uid, ::geteuid()) << entry->d_name;
        // Masks the group and other bits: mode 0600 leaves 0, while 0640 would leave 0040 and
        // fail.
        EXPECT_EQ(st.st_mode & 0077, 0u) << entry->d_name << " is open to others";
        EXPECT_TRUE(S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) << entry->d_name;
    }
    ::closedir(listing);
    EXPECT_GE(sockets, 1);
    printFigures("access-files", {{"files", files}, {"sockets", sockets}});
}

TEST_F(Access, ProcessOfAnotherUserCanNeitherRegisterFindNorCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    ChildProcess* service = startService();
    ASSERT_TRUE(service);
    os::Result<registry::Registry> registry = registry::Registry::open();
    ASSERT_TRUE(registry.ok());
    // The test looks the entry up with its own rights to learn the socket's path, so the intruder
    // can try the socket directly without a lookup of its own.
    os::Result<registry::ServiceEntry> entry = registry->find(kInstance);
    ASSERT_TRUE(entry.ok());
    const std::string socketPath = registryDir() + "/" + entry->socketName;

    // setpriv changes user and group before it runs the test binary; --clear-groups drops the
    // supplementary groups inherited from root, which could otherwise grant access through group
    // permissions.
    ChildProcess& intruder = spawn("intruder", {socketPath}, {},
                                   {"setpriv", "--reuid=" + std::to_string(kNobody),
                                    "--regid=" + std::to_string(kNobody), "--clear-groups", "--"});
    if (!intruder.started() || !intruder.waitReady()) {
        GTEST_SKIP() << "cannot run the test binary as uid " << kNobody << " (setpriv missing, or the build "
                     << "directory is closed to that user)";
    }
    std::optional<std::string> outcome = intruder.readLine();
    ASSERT_TRUE(outcome);
    std::printf("[figures] access-intruder: %s\n", outcome->c_str());
    EXPECT_NE(outcome->find("uid=" + std::to_string(kNobody)), std::string::npos) << *outcome;
    EXPECT_EQ(outcome->find("open=0"), std::string::npos) << "opened the registry: " << *outcome;
    EXPECT_NE(outcome->find("found=0"), std::string::npos) << *outcome;
    // The trailing space closes the value, so only an exact 0, the code for success, matches.
    EXPECT_EQ(outcome->find("add=0 "), std::string::npos) << "registered: " << *outcome;
    // Requiring EACCES shows that permissions stopped the connection; a missing socket file would
    // give ENOENT and fail here.
    EXPECT_NE(outcome->find("connect=" + std::to_string(-EACCES)), std::string::npos) << *outcome;

    // Nothing of the intruder's is in the registry.
    os::Result<std::vector<registry::ServiceEntry>> listed = registry->list();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().instance, kInstance);
}

TEST_F(Access, CallingIdentityIsAlwaysThePeers) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service);
    ASSERT_NE(binder.get(), nullptr);
    uid_t uid = 0;
    pid_t pid = 0;
    ASSERT_EQ(whoCalls(binder.get(), &uid, &pid), STATUS_OK);
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(pid, ::getpid());

    constexpr int kClients = 3;
    for (int i = 0; i < kClients; ++i) {
        ChildProcess& client = spawn("identity_client");
        std::optional<std::string> line = client.readLine();
        ASSERT_TRUE(line) << "client " << i;
        unsigned seenUid = 0, ownUid = 0;
        int seenPid = 0, ownPid = 0;
        ASSERT_EQ(std::sscanf(line->c_str(), "%u %d %u %d", &seenUid, &seenPid, &ownUid, &ownPid), 4) << *line;
        EXPECT_EQ(seenUid, ownUid);
        EXPECT_EQ(seenPid, ownPid);
        // The two comparisons above rest on what the client says of itself; this one ties the pid
        // to the process that was actually spawned.
        EXPECT_EQ(seenPid, client.pid());
    }
    printFigures("access-identity", {{"callers_checked", kClients + 1}});
}

}  // namespace
}  // namespace hwsched::reliability
