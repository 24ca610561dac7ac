// The system registry with real users: services run as a service account,
// clients as other accounts (children under setpriv), and the policy and the
// registry decide who may call, who may register and whom a client trusts.
// These need root to make the accounts and to start children as them; they
// skip without it.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <hwsched/binder_service.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "fixture.h"
#include "os/unix_socket.h"
#include "raw_peer.h"
#include "registry/directory.h"
#include "registry/instance_name.h"
#include "registry/registry.h"
#include "registry/system_names.h"
#include "support/registry_dir.h"
#include "wire/wire.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::ScopedEnv;

// The accounts the tests make (once per machine; kept for the next run).
constexpr const char* kServiceUser = "hwsched-tsvc";
constexpr const char* kAllowedUser = "hwsched-tok";
constexpr const char* kOtherUser = "hwsched-tno";
constexpr const char* kCallerGroup = "hwsched-tgrp";

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> ensureUser(const char* name) {
    if (::getpwnam(name) == nullptr) {
        const std::string command = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                                    name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 && ::getpwnam(name) == nullptr) return std::nullopt;
    }
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    return Account{entry->pw_uid, entry->pw_gid};
}

std::optional<gid_t> ensureGroup(const char* name) {
    if (::getgrnam(name) == nullptr) {
        const std::string command = std::string("groupadd --system ") + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 && ::getgrnam(name) == nullptr) return std::nullopt;
    }
    const group* entry = ::getgrnam(name);
    return entry == nullptr ? std::nullopt : std::optional<gid_t>(entry->gr_gid);
}

std::vector<std::string> asUser(const Account& account, std::optional<gid_t> extraGroup = std::nullopt) {
    std::vector<std::string> launcher = {"setpriv", "--reuid=" + std::to_string(account.uid),
                                         "--regid=" + std::to_string(account.gid)};
    launcher.push_back(extraGroup ? "--groups=" + std::to_string(*extraGroup) : "--clear-groups");
    launcher.push_back("--");
    return launcher;
}

// Looks the instance up and calls it. Reports "status=S seen=U" (the
// lookup's status, the uid the service saw calling) or "status=S".
HWSCHED_TEST_ROLE(system_client) {
    hwsched::testing::reportReady();
    AIBinder* found = nullptr;
    const binder_status_t status = AHwschedService_get(kInstance, 2000, &found);
    ndk::SpAIBinder binder(found);
    std::string line = "status=" + std::to_string(status);
    if (binder.get() != nullptr && AIBinder_associateClass(binder.get(), reliabilityClass())) {
        uid_t uid = 0;
        pid_t pid = 0;
        if (whoCalls(binder.get(), &uid, &pid) == STATUS_OK) line += " seen=" + std::to_string(uid);
    }
    // Speaking the protocol by hand gets no further: the hello is refused
    // for a call connection as for a lookup.
    RawPeer raw = RawPeer::connect(kInstance);
    const bool callHello = raw.valid() && raw.hello(runtime::wire::ConnectionRole::kCall, 0x4000000u + static_cast<uint64_t>(::getpid()), "").has_value();
    line += std::string(" raw_call=") + (callHello ? "1" : "0");
    hwsched::testing::report(line);
    return 0;
}

// Looks the instance up in the registry that AHwschedRegistry_select
// chooses, args[0] ("system" or "environment"), whatever HWSCHED_REGISTRY
// says. Reports "status=S".
HWSCHED_TEST_ROLE(selecting_client) {
    (void)AHwschedRegistry_select(args.at(0) == "system" ? AHWSCHED_REGISTRY_SYSTEM
                                                         : AHWSCHED_REGISTRY_FROM_ENVIRONMENT);
    AIBinder* found = nullptr;
    const binder_status_t status = AHwschedService_get(kInstance, 0, &found);
    ndk::SpAIBinder binder(found);
    hwsched::testing::report("status=" + std::to_string(status));
    return 0;
}

// Tries everything against a name given to another account, in the system
// registry at args[0]. Holds a read lock on its record until told to end.
HWSCHED_TEST_ROLE(name_intruder) {
    const std::string dir = args.at(0);
    const std::string record = dir + "/" + registry::encodeInstanceName(kInstance);
    ndk::SpAIBinder own = makeObject();
    const binder_exception_t added = AServiceManager_addService(own.get(), kInstance);
    auto errnoOf = [](int r) { return r == 0 ? 0 : errno; };
    const int removed = errnoOf(::unlink(record.c_str()));
    const int renamed = errnoOf(::rename(record.c_str(), (dir + "/moved").c_str()));
    const int created = errnoOf(::mkdir((dir + "/" + registry::userDirectoryName(::geteuid())).c_str(), 0755));
    const int writable = ::open(record.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 0 : errno;
    // A read lock is what anyone who may read a file can take: it must not
    // keep the name's account from registering.
    const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const int locked = fd >= 0 ? errnoOf(::fcntl(fd, F_OFD_SETLK, &lock)) : errno;
    hwsched::testing::report("add=" + std::to_string(added) + " unlink=" + std::to_string(removed) +
                             " rename=" + std::to_string(renamed) + " mkdir=" + std::to_string(created) +
                             " write=" + std::to_string(writable) + " lock=" + std::to_string(locked));
    hwsched::testing::reportReady();
    (void)hwsched::testing::readCommand();
    return 0;
}

// Listens at args[0] as whoever it runs as, and waits.
HWSCHED_TEST_ROLE(impostor) {
    os::Result<os::UniqueFd> listener = os::listenUnix(args.at(0));
    if (!listener.ok() || ::chmod(args.at(0).c_str(), 0666) != 0) return 2;  // open to all, as a service's
    hwsched::testing::reportReady();
    (void)hwsched::testing::readCommand();
    return 0;
}

// Given the listening socket args[0] (descriptor number), as a service
// manager hands it to the service it starts, answers the first hello on it
// as if it served the name: admitted, with an object for its root.
HWSCHED_TEST_ROLE(handed_impostor) {
    const int listener = std::stoi(args.at(0));
    hwsched::testing::reportReady();
    os::Result<os::UniqueFd> accepted = os::acceptUnix(listener);
    if (!accepted.ok()) return 2;
    uint8_t hello[4096];
    if (::read(accepted->get(), hello, sizeof(hello)) <= 0) return 3;
    std::vector<uint8_t> reply;
    runtime::wire::FrameBuilder builder(&reply);
    runtime::wire::beginHelloReply(builder, STATUS_OK, 0x1a1a, 0);
    builder.objectRef(runtime::wire::ObjectKind::kSenderObject, 1, "x");
    builder.finish();
    iovec iov{reply.data(), reply.size()};
    if (os::sendMessage(accepted->get(), &iov, 1) != STATUS_OK) return 4;
    (void)hwsched::testing::readCommand();
    return 0;
}

// Writes args[1] to the file args[0], as whoever it runs as: a policy file
// dropped into a directory that this user may write to.
HWSCHED_TEST_ROLE(drop_file) {
    std::ofstream(args.at(0)) << args.at(1);
    hwsched::testing::report(std::filesystem::exists(args.at(0)) ? "dropped" : "not dropped");
    return 0;
}

#ifdef HWSCHED_TOOL_PATH
// Runs `hwsched policy check` and reports "exit=N" and then what it printed
// (both streams), its lines joined by '|'.
HWSCHED_TEST_ROLE(policy_check) {
    int out[2];
    if (::pipe(out) != 0) return 2;
    const pid_t tool = ::fork();
    if (tool == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execl(HWSCHED_TOOL_PATH, "hwsched", "policy", "check", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR);) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    std::replace(text.begin(), text.end(), '\n', '|');
    hwsched::testing::report("exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    hwsched::testing::report(text);
    return 0;
}
#endif

class SystemRegistry : public ReliabilityTest {
protected:
    void SetUp() override {
        ReliabilityTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts and run children as them";
        service_ = ensureUser(kServiceUser);
        allowed_ = ensureUser(kAllowedUser);
        other_ = ensureUser(kOtherUser);
        group_ = ensureGroup(kCallerGroup);
        if (!service_ || !allowed_ || !other_ || !group_) GTEST_SKIP() << "cannot make the test accounts";
        // Beside the per-test directory, in a place every account can reach.
        char pattern[] = "/tmp/hwsched-system-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        registryPath_ = root_ + "/run";
        policyPath_ = root_ + "/etc";
        ASSERT_EQ(::mkdir(policyPath_.c_str(), 0755), 0);
        os::Result<os::UniqueFd> dir = registry::openSystemRegistryDirectory(registryPath_, true);
        ASSERT_TRUE(dir.ok());
        registryFd_ = dir.take();
        env_.push_back(std::make_unique<ScopedEnv>("HWSCHED_REGISTRY", "system"));
        env_.push_back(std::make_unique<ScopedEnv>("HWSCHED_SYSTEM_REGISTRY_DIR", registryPath_));
        env_.push_back(std::make_unique<ScopedEnv>("HWSCHED_POLICY_DIR", policyPath_));
    }

    void TearDown() override {
        ReliabilityTest::TearDown();  // children first
        env_.clear();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // What `hwsched policy grant` does: the line, and the name's files.
    void grant(const Account& account) {
        writePolicy("services.policy", std::string("service ") + kInstance + " " + kServiceUser + "\n");
        std::string why;
        ASSERT_EQ(registry::prepareSystemName(registryFd_.get(), kInstance, account.uid, account.gid, &why),
                  STATUS_OK)
                << why;
    }

    void writePolicy(const std::string& file, const std::string& text) {
        std::ofstream(policyPath_ + "/" + file) << text;
    }

    ChildProcess* startServiceAs(const Account& account) {
        ChildProcess& child = spawn("reliability_service", {"4"}, {}, asUser(account));
        return child.waitReady() ? &child : nullptr;
    }

    // The line a system_client run as `account` reports.
    std::string clientAs(const Account& account, std::optional<gid_t> extraGroup = std::nullopt) {
        ChildProcess& client = spawn("system_client", {}, {}, asUser(account, extraGroup));
        if (!client.waitReady()) return "(not started)";
        return client.readLine().value_or("(no report)");
    }

    std::optional<Account> service_, allowed_, other_;
    std::optional<gid_t> group_;
    std::string root_, registryPath_, policyPath_;
    os::UniqueFd registryFd_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SystemRegistry, AllowedUsersCallAndARefusedOneIsToldAtTheHelloWhileOthersGoOn) {
    grant(*service_);
    writePolicy("callers.policy", std::string("allow ") + kInstance + " user " + kAllowedUser + "\nallow " +
                                          kInstance + " group " + kCallerGroup + "\n");
    ChildProcess* service = startServiceAs(*service_);
    ASSERT_NE(service, nullptr);
    ndk::SpAIBinder binder = findService();  // root: always admitted
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    ASSERT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);

    const std::string refused = "status=" + std::to_string(STATUS_PERMISSION_DENIED) + " raw_call=0";
    const struct {
        const char* who;
        Account account;
        std::optional<gid_t> group;
        std::string expected;
    } cases[] = {
            {"an allowed user", *allowed_, std::nullopt,
             "status=0 seen=" + std::to_string(allowed_->uid) + " raw_call=1"},
            {"a member of an allowed group", *other_, *group_,
             "status=0 seen=" + std::to_string(other_->uid) + " raw_call=1"},
            {"a user the policy does not name", *other_, std::nullopt, refused},
    };
    for (const auto& c : cases) EXPECT_EQ(clientAs(c.account, c.group), c.expected) << c.who;

    // The refusals cost the admitted caller nothing.
    ASSERT_EQ(echo(binder.get(), 2, &answer), STATUS_OK);
    EXPECT_EQ(answer, 3);
    std::optional<ServiceStats> after = stats(service);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->records, 0);
}

TEST_F(SystemRegistry, AProgramChoosesTheSystemRegistryWithoutTheEnvironment) {
    grant(*service_);
    ASSERT_NE(startServiceAs(*service_), nullptr);
    for (const auto& [choice, expected] : {std::pair<std::string, binder_status_t>{"system", STATUS_OK},
                                           {"environment", STATUS_NAME_NOT_FOUND}}) {
        ChildProcess& client = spawn("selecting_client", {choice}, {{"HWSCHED_REGISTRY", "user"}});
        EXPECT_EQ(client.readLine(), "status=" + std::to_string(expected)) << choice;
    }
}

TEST_F(SystemRegistry, AMalformedPolicyFileClosesWhatItWouldOpen) {
    grant(*service_);
    writePolicy("callers.policy", std::string("allow ") + kInstance + " user " + kAllowedUser + "\nallow " +
                                          kInstance + " user\n");
    ChildProcess* service = startServiceAs(*service_);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(clientAs(*allowed_), "status=" + std::to_string(STATUS_PERMISSION_DENIED) + " raw_call=0");
    // Mended, it opens again, without a restart.
    writePolicy("callers.policy", std::string("allow ") + kInstance + " user " + kAllowedUser + "\n");
    EXPECT_EQ(clientAs(*allowed_), "status=0 seen=" + std::to_string(allowed_->uid) + " raw_call=1");
}

TEST_F(SystemRegistry, NoOtherUserCanRegisterTakeOverOrRemoveAGivenNameUpOrDown) {
    grant(*service_);
    // Down: the intruder can do nothing to the name, and its read lock on
    // the record does not keep the account from registering.
    ChildProcess& down = spawn("name_intruder", {registryPath_}, {}, asUser(*other_));
    std::optional<std::string> outcome = down.readLine();
    ASSERT_TRUE(outcome);
    const std::string denied = std::to_string(EACCES);
    EXPECT_EQ(*outcome, "add=" + std::to_string(EX_ILLEGAL_STATE) + " unlink=" + denied + " rename=" + denied +
                                " mkdir=" + denied + " write=" + denied + " lock=0");
    ASSERT_TRUE(down.waitReady());

    ChildProcess* service = startServiceAs(*service_);
    ASSERT_NE(service, nullptr);
    os::Result<registry::Registry> registry = registry::Registry::open();
    ASSERT_TRUE(registry.ok());
    os::Result<registry::ServiceEntry> entry = registry->find(kInstance);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->owner, service_->uid);

    // Up, and then between a death and the restart: still nothing.
    for (const bool up : {true, false}) {
        if (!up) {
            service->kill(SIGKILL);
            ASSERT_TRUE(service->waitExit());
        }
        ChildProcess& intruder = spawn("name_intruder", {registryPath_}, {}, asUser(*other_));
        outcome = intruder.readLine();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->substr(0, outcome->find(' ')), "add=" + std::to_string(EX_ILLEGAL_STATE))
                << (up ? "up" : "down");
        EXPECT_EQ(registry->find(kInstance).ok(), up);
    }
    // The account takes its name up again.
    ASSERT_NE(startServiceAs(*service_), nullptr);
    ndk::SpAIBinder binder = findService();
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    EXPECT_EQ(echo(binder.get(), 4, &answer), STATUS_OK);
}

TEST_F(SystemRegistry, AClientRefusesAProcessThatIsNotTheNamesOwner) {
    grant(*service_);
    // Another account's listener made to look like the service's own: the
    // record and the account's directory name it, as only root could do.
    const std::string lair = root_ + "/lair";
    ASSERT_EQ(::mkdir(lair.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(lair.c_str(), 0777), 0);
    ChildProcess& impostor = spawn("impostor", {lair + "/s"}, {}, asUser(*other_));
    ASSERT_TRUE(impostor.waitReady());
    const std::string socketName = "svc@" + std::to_string(impostor.pid()) + ".0";
    const std::string home = registryPath_ + "/" + registry::userDirectoryName(service_->uid);
    ASSERT_EQ(::link((lair + "/s").c_str(), (home + "/" + socketName).c_str()), 0) << std::strerror(errno);
    std::ofstream(registryPath_ + "/" + registry::encodeInstanceName(kInstance))
            << impostor.pid() << " " << socketName << "\n";

    os::Result<registry::Registry> registry = registry::Registry::open();
    ASSERT_TRUE(registry.ok());
    ASSERT_TRUE(registry->find(kInstance).ok());  // the files look right
    AIBinder* found = nullptr;
    EXPECT_EQ(AHwschedService_get(kInstance, 0, &found), STATUS_PERMISSION_DENIED);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(clientAs(*allowed_), "status=" + std::to_string(STATUS_PERMISSION_DENIED) + " raw_call=0");
}

// The service manager's socket for the name (root's, so the registry's check
// on connecting passes) in the hands of a process of another account than
// the name's: the client tells by who answered the hello, and refuses it.
TEST_F(SystemRegistry, AClientRefusesAnotherAccountAnsweringOnAHandedSocket) {
    grant(*service_);
    const std::string path = registryPath_ + "/" + registry::activationSocketName(kInstance);
    os::Result<os::UniqueFd> listener = os::listenUnix(path);
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::fcntl(listener->get(), F_SETFD, 0), 0);  // for the impostor to inherit
    ChildProcess& impostor = spawn("handed_impostor", {std::to_string(listener->get())}, {}, asUser(*other_));
    ASSERT_EQ(::fcntl(listener->get(), F_SETFD, FD_CLOEXEC), 0);
    ASSERT_TRUE(impostor.waitReady());
    AIBinder* found = nullptr;
    EXPECT_EQ(AHwschedService_get(kInstance, 0, &found), STATUS_PERMISSION_DENIED);
    EXPECT_EQ(found, nullptr);
}

// A policy file grants access, so whoever may write one could let themselves
// in. Each arrangement below is one a refused user could make or exploit,
// and each stands beside its trusted control: the same line, the same
// service, only the ownership, the mode or a link differs.
TEST_F(SystemRegistry, PolicyFilesThatOthersCouldWriteOrSwapGiveNothingAndCheckSaysWhy) {
    grant(*service_);
    ChildProcess* service = startServiceAs(*service_);
    ASSERT_NE(service, nullptr);
    const std::string line = std::string("allow ") + kInstance + " everyone\n";
    const std::string file = policyPath_ + "/callers.policy";
    const std::string realDir = root_ + "/etc-real";
    const std::string userDir = root_ + "/home-tno";
    auto writeAsRoot = [&](mode_t mode) {
        writePolicy("callers.policy", line);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    };
    auto dropAsOther = [&] {
        ChildProcess& dropper = spawn("drop_file", {file, line}, {}, asUser(*other_));
        ASSERT_EQ(dropper.readLine(), "dropped");
    };
    // The policy directory made a link to a directory of the user's own,
    // which holds the line.
    auto linkToUsersDir = [&] {
        ASSERT_EQ(::rename(policyPath_.c_str(), realDir.c_str()), 0);
        ASSERT_EQ(::mkdir(userDir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(userDir.c_str(), other_->uid, other_->gid), 0);
        ChildProcess& dropper = spawn("drop_file", {userDir + "/callers.policy", line}, {}, asUser(*other_));
        ASSERT_EQ(dropper.readLine(), "dropped");
        ASSERT_EQ(::symlink(userDir.c_str(), policyPath_.c_str()), 0);
    };
    auto undo = [&] {
        if (std::filesystem::is_symlink(policyPath_)) {
            std::filesystem::remove(policyPath_);
            std::filesystem::remove_all(userDir);
            std::filesystem::rename(realDir, policyPath_);
        }
        ::chmod(policyPath_.c_str(), 0755);
        std::filesystem::remove(file);
    };

    const std::string admitted = "status=0 seen=" + std::to_string(other_->uid) + " raw_call=1";
    const std::string refused = "status=" + std::to_string(STATUS_PERMISSION_DENIED) + " raw_call=0";
    // `policy check`'s exit code and whether its output holds `says`.
    auto expectCheck = [&](int exitCode, const std::string& says, const char* what) {
#ifdef HWSCHED_TOOL_PATH
        ChildProcess& check = spawn("policy_check");
        EXPECT_EQ(check.readLine(), "exit=" + std::to_string(exitCode)) << what;
        const std::string printed = check.readLine().value_or("(nothing)");
        EXPECT_NE(printed.find(says), std::string::npos) << what << ": " << printed;
#else
        (void)exitCode, (void)says, (void)what;
#endif
    };
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string says;  // in `policy check`'s output
    } untrustedCases[] = {
            {"a file of mode 0666", [&] { writeAsRoot(0666); },
             file + ": not trusted: group or others may write to it (mode 0666)"},
            {"a file owned by the refused user",
             [&] {
                 writeAsRoot(0644);
                 ASSERT_EQ(::chown(file.c_str(), other_->uid, other_->gid), 0);
             },
             file + ": not trusted: it belongs to " + kOtherUser},
            {"a file the refused user dropped into a directory of mode 0777",
             [&] {
                 ASSERT_EQ(::chmod(policyPath_.c_str(), 0777), 0);
                 dropAsOther();
             },
             policyPath_ + ": not trusted: group or others may write to it (mode 0777)"},
            {"the policy directory a link to the refused user's directory", linkToUsersDir,
             policyPath_ + ": not trusted: it is a symbolic link"},
    };
    for (const auto& c : untrustedCases) {
        c.arrange();
        EXPECT_EQ(clientAs(*other_), refused) << c.what;
        expectCheck(1, c.says, c.what);
        // Its control: the same line in root's file (0644) in root's
        // directory (0755), read by the same service without a restart.
        undo();
        writeAsRoot(0644);
        EXPECT_EQ(clientAs(*other_), admitted) << "the control of " << c.what;
        expectCheck(0, "callable by: everyone", c.what);
        undo();
    }
    // Root is let in whatever the policy says, and the service went on.
    ndk::SpAIBinder binder = findService();
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    EXPECT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);
}

}  // namespace
}  // namespace hwsched::reliability
