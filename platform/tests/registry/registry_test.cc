/*
 * Exercises the registry as services and clients use it: add a name, find, list or wait for it,
 * connect to its socket, and withdraw it. Each registration shows up in the directory as a lock
 * file named after the instance and a separate socket file, and a name counts as live only while
 * its holder keeps the lock. The first group of tests plays both sides in one process. The second
 * starts holder children, steers them by lines of text, and kills some of them to leave stale
 * files behind. Parent and children meet in the same directory without passing its path.
 */
#include "registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "os/unix_socket.h"
#include "registry/instance_name.h"
#include "support/multiprocess.h"

namespace hwsched::registry {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;
using hwsched::testing::TempRegistryDir;
using std::chrono::milliseconds;

constexpr const char* kName = "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default";

// Returns a Registry by value and so has no way to report failure; it aborts instead, which ends
// the test or the child that called it.
Registry openRegistry() {
    os::Result<Registry> registry = Registry::open();
    if (!registry.ok()) os::abortWithMessage("cannot open the test's registry");
    return registry.take();
}

// Tells only that a directory entry is there, not that anyone holds it: the files of a dead holder
// still count.
bool exists(const Registry& registry, const std::string& file) {
    struct stat st;
    return ::fstatat(registry.directoryFd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A child that registers args[0] when told "add" (at once without args[1]),
// reports "added <socket>" or "refused <status>", then serves until told to go.
HWSCHED_TEST_ROLE(holder) {
    Registry registry = openRegistry();
    const bool waitForGo = args.size() > 1 && args[1] == "on-command";
    // Ready is reported before the add, so the outcome is a second line that the parent reads
    // after spawnReady has returned.
    hwsched::testing::reportReady();
    if (waitForGo && hwsched::testing::readCommand() != "add") return 2;
    os::Result<Registration> registration = registry.add(args.at(0));
    hwsched::testing::report(registration.ok() ? "added " + registration->socketName()
                                               : "refused " + std::to_string(registration.status()));
    // The registration lives as long as this loop. When there are no more commands the role
    // returns, and the destructor withdraws the name.
    while (std::optional<std::string> command = hwsched::testing::readCommand()) {
        if (*command == "withdraw" && registration.ok()) registration->withdraw();
        if (*command == "vanish") ::_exit(0);  // no destructors: nothing withdrawn
        hwsched::testing::report("done " + *command);
    }
    return 0;
}

class RegistryInOneProcess : public MultiProcessTest {};

TEST_F(RegistryInOneProcess, AddedNameIsFoundAndConnectsToItsListener) {
    Registry registry = openRegistry();
    os::Result<Registration> registration = registry.add(kName);
    ASSERT_TRUE(registration.ok()) << registration.status();

    os::Result<ServiceEntry> entry = registry.find(kName);
    ASSERT_TRUE(entry.ok()) << entry.status();
    EXPECT_EQ(entry->instance, kName);
    EXPECT_EQ(entry->pid, ::getpid());
    EXPECT_EQ(entry->socketName, registration->socketName());

    os::Result<os::UniqueFd> client = registry.connect(kName);
    ASSERT_TRUE(client.ok()) << client.status();
    // One thread can play both sides because a connection waits in the listener's queue: connect
    // returns before anyone has accepted.
    os::Result<os::UniqueFd> server = os::acceptUnix(registration->listener());
    ASSERT_TRUE(server.ok());
    os::Result<os::PeerCredentials> peer = os::peerCredentials(server->get());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer->pid, ::getpid());
}

TEST_F(RegistryInOneProcess, FilesAreOwnerOnly) {
    Registry registry = openRegistry();
    os::Result<Registration> registration = registry.add(kName);
    ASSERT_TRUE(registration.ok());
    struct stat dir, lock, socket;
    ASSERT_EQ(::stat(registry.path().c_str(), &dir), 0);
    // The lock file carries the encoded instance name, while the socket's name has to be asked of
    // the registration.
    ASSERT_EQ(::fstatat(registry.directoryFd(), encodeInstanceName(kName).c_str(), &lock, 0), 0);
    ASSERT_EQ(::fstatat(registry.directoryFd(), registration->socketName().c_str(), &socket, 0), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    for (const struct stat* st : {&dir, &lock, &socket}) EXPECT_EQ(st->st_uid, ::geteuid());
}

TEST_F(RegistryInOneProcess, NameHeldByThisProcessIsRefusedUntilWithdrawn) {
    Registry registry = openRegistry();
    os::Result<Registration> first = registry.add(kName);
    ASSERT_TRUE(first.ok());
    // A classic POSIX record lock does not conflict with others of the same process, so such a
    // lock alone would let this second add through.
    EXPECT_EQ(registry.add(kName).status(), STATUS_ALREADY_EXISTS);
    const std::string socket = first->socketName();

    first->withdraw();
    EXPECT_EQ(registry.find(kName).status(), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(registry.connect(kName).status(), STATUS_NAME_NOT_FOUND);
    // A withdrawal removes both files, unlike the death of a holder, which leaves them for the
    // next add to clear.
    EXPECT_FALSE(exists(registry, encodeInstanceName(kName)));
    EXPECT_FALSE(exists(registry, socket));

    os::Result<Registration> again = registry.add(kName);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(registry.find(kName).ok());
}

TEST_F(RegistryInOneProcess, DestroyingTheRegistrationWithdrawsTheName) {
    Registry registry = openRegistry();
    {
        os::Result<Registration> registration = registry.add(kName);
        ASSERT_TRUE(registration.ok());
        // The name must outlast the move out of the Result and go only when the scope ends.
        Registration moved = registration.take();
        EXPECT_TRUE(registry.find(kName).ok());
    }
    EXPECT_EQ(registry.find(kName).status(), STATUS_NAME_NOT_FOUND);
}

TEST_F(RegistryInOneProcess, IllFormedNamesAreRefusedBeforeTheFileSystem) {
    Registry registry = openRegistry();
    for (const char* name : {"", "/etc/passwd", "../outside", "a/../../b", "a//b"}) {
        EXPECT_EQ(registry.add(name).status(), STATUS_BAD_VALUE) << name;
        EXPECT_EQ(registry.find(name).status(), STATUS_BAD_VALUE) << name;
        // With a zero timeout a legal but absent name would give STATUS_TIMED_OUT, so this status
        // shows that the name is checked before any waiting.
        EXPECT_EQ(registry.waitFor(name, milliseconds(0)).status(), STATUS_BAD_VALUE) << name;
    }
    // An empty list shows that none of the refused adds left an instance behind.
    os::Result<std::vector<ServiceEntry>> listed = registry.list();
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
}

TEST_F(RegistryInOneProcess, ListGivesEveryLiveInstanceByName) {
    Registry registry = openRegistry();
    std::vector<Registration> held;
    // The names are added out of order, so the sorted result below cannot come from the order of
    // adding. The one to be withdrawn is last, where held.back() finds it.
    for (const char* name : {"pkg.IB/default", "pkg.IA/default", "pkg.IA/second", "pkg.IC/gone"}) {
        os::Result<Registration> registration = registry.add(name);
        ASSERT_TRUE(registration.ok()) << name;
        held.push_back(registration.take());
    }
    held.back().withdraw();
    ASSERT_TRUE(registry.listenSocket("proc@1234").ok());  // the runtime's own files are not instances

    os::Result<std::vector<ServiceEntry>> listed = registry.list();
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> names;
    for (const ServiceEntry& entry : *listed) {
        names.push_back(entry.instance);
        EXPECT_EQ(entry.pid, ::getpid());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"pkg.IA/default", "pkg.IA/second", "pkg.IB/default"}));
}

TEST(RegistryPaths, WorksInADirectoryWhosePathIsLongerThanASocketAddress) {
    // A Unix socket address holds 108 bytes of path on Linux, so a socket below a directory of
    // over 300 characters cannot be bound or reached by its full path.
    TempRegistryDir dir(300);
    ASSERT_GT(dir.path().size(), 300u);
    os::Result<Registry> registry = Registry::openAt(dir.path() + "/binder");
    ASSERT_TRUE(registry.ok());
    // At 208 characters the instance name alone would not fit into a socket address either.
    const std::string longName = std::string(200, 'n') + "/default";
    os::Result<Registration> registration = registry->add(longName);
    ASSERT_TRUE(registration.ok()) << registration.status();
    os::Result<os::UniqueFd> client = registry->connect(longName);
    EXPECT_TRUE(client.ok()) << client.status();
    EXPECT_TRUE(registry->connectSocket("none@x").status() == -ENOENT);
    // listenSocket wants an at sign in the name and refuses the svc prefix, while the list test
    // above gets a socket for "proc@1234".
    EXPECT_EQ(registry->listenSocket("no-at-sign").status(), STATUS_BAD_VALUE);
    EXPECT_EQ(registry->listenSocket("svc@1.2").status(), STATUS_BAD_VALUE);
}

class RegistryAcrossProcesses : public MultiProcessTest {
  protected:
    // Registers kName in a child, then kills it: what a holder that died
    // leaves behind. False (after failing the test) when a step failed.
    bool leaveDeadHolder() {
        ChildProcess* dead = spawnReady("holder", {kName});
        // The order matters. Reading the outcome line makes sure the add is over before the kill,
        // SIGKILL leaves no chance for a destructor to withdraw, and waiting for the exit makes
        // sure the kernel has dropped the child's lock before the caller looks.
        const bool left = dead != nullptr && dead->readLine() && dead->kill(SIGKILL) && dead->waitExit();
        EXPECT_TRUE(left) << "the holder did not register and die";
        return left;
    }
};

TEST_F(RegistryAcrossProcesses, NameHeldByALiveProcessIsRefused) {
    ChildProcess* holder = spawnReady("holder", {kName});
    ASSERT_TRUE(holder);
    // rfind with position 0 matches only at the very start, so this is a prefix test; a missing
    // line becomes an empty string and fails it.
    ASSERT_EQ(holder->readLine().value_or("").rfind("added ", 0), 0u);

    Registry registry = openRegistry();
    EXPECT_EQ(registry.add(kName).status(), STATUS_ALREADY_EXISTS);
    os::Result<ServiceEntry> entry = registry.find(kName);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->pid, holder->pid());
    os::Result<std::vector<ServiceEntry>> listed = registry.list();
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().pid, holder->pid());
}

TEST_F(RegistryAcrossProcesses, NameOfAHolderThatDiedIsTakenOver) {
    struct Case {
        const char* how;
        bool kill;  // else: the holder exits without withdrawing
    } cases[] = {{"killed", true}, {"exited", false}};
    Registry registry = openRegistry();
    for (const Case& c : cases) {
        ChildProcess* holder = spawnReady("holder", {kName});
        ASSERT_TRUE(holder) << c.how;
        const std::string added = holder->readLine().value_or("");
        ASSERT_EQ(added.rfind("added ", 0), 0u) << c.how << ": " << added;
        // Skips the six characters of "added " and keeps the socket's name, since the child can no
        // longer be asked for it once it is dead.
        const std::string staleSocket = added.substr(6);
        ASSERT_TRUE(c.kill ? holder->kill(SIGKILL) : holder->sendLine("vanish"));
        ASSERT_TRUE(holder->waitExit()) << c.how;

        // Nothing a client would find alive, though the files are still there.
        EXPECT_TRUE(exists(registry, staleSocket)) << c.how;
        EXPECT_EQ(registry.find(kName).status(), STATUS_NAME_NOT_FOUND) << c.how;
        EXPECT_EQ(registry.connect(kName).status(), STATUS_NAME_NOT_FOUND) << c.how;
        EXPECT_TRUE(registry.list()->empty()) << c.how;

        // The takeover must also clear away the dead holder's socket. This registration ends with
        // the loop body, which frees the name for the holder of the next case.
        os::Result<Registration> taken = registry.add(kName);
        ASSERT_TRUE(taken.ok()) << c.how << ": " << taken.status();
        EXPECT_FALSE(exists(registry, staleSocket)) << c.how;
        EXPECT_EQ(registry.find(kName)->pid, ::getpid()) << c.how;
    }
}

TEST_F(RegistryAcrossProcesses, ExactlyOneOfManyRacingProcessesGetsTheName) {
    constexpr int kRacers = 6;
    std::vector<ChildProcess*> racers;
    for (int i = 0; i < kRacers; ++i) {
        // Each child has opened the registry and waits for its command, so the adds start close
        // together and are not spread out by process start-up.
        racers.push_back(spawnReady("holder", {kName, "on-command"}));
        ASSERT_TRUE(racers.back());
    }
    for (ChildProcess* racer : racers) ASSERT_TRUE(racer->sendLine("add"));
    int added = 0, refused = 0;
    // The winner stays in its command loop and keeps the name, so a slow racer cannot win after
    // it. A racer that sends no line counts for neither side, and the sum of 1 and 5 then fails.
    for (ChildProcess* racer : racers) {
        const std::string outcome = racer->readLine().value_or("");
        added += outcome.rfind("added ", 0) == 0;
        refused += outcome == "refused " + std::to_string(STATUS_ALREADY_EXISTS);
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(refused, kRacers - 1);
}

TEST_F(RegistryAcrossProcesses, LookupsNeverStandInTheWayOfATakeover) {
    // A lookup only tests the lock: however often readers look at a stale
    // name, the process that adds it gets it on its first try.
    ASSERT_TRUE(leaveDeadHolder());

    Registry registry = openRegistry();
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                (void)registry.find(kName);
                (void)registry.list();
                lookups.fetch_add(1);
            }
        });
    }
    // The first round takes over the dead holder's name. Each registration is withdrawn at the end
    // of its round, so the later ones add a name that was just given up, with the readers still
    // looking at it.
    for (int round = 0; round < 200; ++round) {
        os::Result<Registration> registration = registry.add(kName);
        ASSERT_TRUE(registration.ok()) << "round " << round << ": " << registration.status();
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    // Without a single lookup the rounds above would have proved nothing.
    EXPECT_GT(lookups.load(), 0);
}

TEST_F(RegistryAcrossProcesses, WaitForReturnsOnceTheNameAppears) {
    ChildProcess* holder = spawnReady("holder", {kName, "on-command"});
    ASSERT_TRUE(holder);
    Registry registry = openRegistry();
    // A zero timeout gives just the present state, while 30 ms takes the path that really waits;
    // the child has not been told to add yet, so both run out.
    EXPECT_EQ(registry.waitFor(kName, milliseconds(0)).status(), STATUS_TIMED_OUT);
    EXPECT_EQ(registry.waitFor(kName, milliseconds(30)).status(), STATUS_TIMED_OUT);

    ASSERT_TRUE(holder->sendLine("add"));
    os::Result<ServiceEntry> entry = registry.waitFor(kName, hwsched::testing::kDefaultWait);
    ASSERT_TRUE(entry.ok()) << entry.status();
    EXPECT_EQ(entry->pid, holder->pid());
    EXPECT_TRUE(registry.connect(kName).ok());
}

TEST_F(RegistryAcrossProcesses, DeadHoldersContentUnderANewLockIsNoRegistration) {
    ASSERT_TRUE(leaveDeadHolder());

    // A takeover's first moment: the lock is held again, and what the dead
    // holder wrote is still there.
    Registry registry = openRegistry();
    const int fd = ::openat(registry.directoryFd(), encodeInstanceName(kName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    os::UniqueFd file(fd);
    // Zeroed fields make l_start and l_len 0, which locks the whole file however long it grows.
    // Open file description locks also require l_pid to be 0.
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file description and not to the process, so it
    // conflicts with a lock test made through another open of the file, even from this same
    // process.
    ASSERT_EQ(::fcntl(file.get(), F_OFD_SETLK, &lock), 0);
    // A held lock is not enough: the content must come from the present holder, or a client would
    // be sent to the dead one's pid and socket.
    EXPECT_EQ(registry.find(kName).status(), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(registry.waitFor(kName, milliseconds(0)).status(), STATUS_TIMED_OUT);
}

TEST_F(RegistryAcrossProcesses, WaitForSeesANameTakenOverFromADeadHolder) {
    ASSERT_TRUE(leaveDeadHolder());

    // The stale lock file is there before the wait starts; only the new
    // holder's writes can wake the waiter.
    ChildProcess* next = spawnReady("holder", {kName, "on-command"});
    ASSERT_TRUE(next);
    Registry registry = openRegistry();
    // Sent from a second thread so that the add can land before or during the wait; the result
    // must be the same either way.
    std::thread adder([&] { (void)next->sendLine("add"); });
    os::Result<ServiceEntry> entry = registry.waitFor(kName, hwsched::testing::kDefaultWait);
    adder.join();
    ASSERT_TRUE(entry.ok()) << entry.status();
    // The pid must be the new holder's, which shows that the wait did not settle for what the dead
    // one had written.
    EXPECT_EQ(entry->pid, next->pid());
}

}  // namespace
}  // namespace hwsched::registry
