// A service's life under a service manager, with no manager running: the
// test holds the notify socket itself. Readiness comes once the instance is
// registered, a stop withdraws it and makes joinThreadPool return, and a
// watcher sees instances appear, go and come back. A notify socket that
// nobody reads, or that is not there, never keeps a service from serving or
// stopping; a handed socket of the wrong kind is refused and never served.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <hwsched/binder_service.h>
#include <hwsched/log.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "os/unique_fd.h"
#include "registry/registry.h"
#include "support/wait.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;

// Registers, serves on the calling thread, and ends when stopped.
HWSCHED_TEST_ROLE(stoppable_service) {
    if (!AHwschedProcess_stopOnSignals()) return 2;
    ABinderProcess_setThreadPoolMaxThreadCount(1);
    ndk::SpAIBinder root = makeObject();
    if (AServiceManager_addService(root.get(), kInstance) != EX_NONE) return 3;
    hwsched::testing::reportReady();
    ABinderProcess_joinThreadPool();
    // After the stop: the name is gone already, and main goes on.
    hwsched::testing::report(std::string("returned found=") +
                             (ndk::SpAIBinder(AServiceManager_checkService(kInstance)).get() != nullptr ? "1" : "0"));
    return 0;
}

// A service handed descriptor 3 as a service manager hands a listening
// socket (LISTEN_FDS=1, LISTEN_PID its own), but of the kind args[0] names:
// "tcp" (a loopback listener, whose port it reports first) or "datagram".
// The platform's log lines are reported as "log MESSAGE".
HWSCHED_TEST_ROLE(handed_socket_service) {
    if (!hwsched::testing::moveReportsOffFirstDescriptor()) return 2;
    (void)AHwschedLog_setCallback(
            [](int, const char* message, void*) { hwsched::testing::report(std::string("log ") + message); },
            nullptr);
    const bool tcp = args.at(0) == "tcp";
    os::UniqueFd handed(::socket(tcp ? AF_INET : AF_UNIX, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (!handed.valid()) return 3;
    if (tcp) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(handed.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(handed.get(), 8) != 0 ||
            ::getsockname(handed.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 3;
        }
        hwsched::testing::report("port " + std::to_string(ntohs(address.sin_port)));
    }
    if (::dup2(handed.get(), 3) != 3) return 3;
    handed.reset();
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDNAMES", kInstance, 1);
    if (!AHwschedProcess_stopOnSignals()) return 2;
    ABinderProcess_setThreadPoolMaxThreadCount(1);
    ndk::SpAIBinder root = makeObject();
    if (AServiceManager_addService(root.get(), kInstance) != EX_NONE) return 4;
    hwsched::testing::reportReady();
    ABinderProcess_joinThreadPool();
    return 0;
}

// Looks the instance up with the hello's answer bounded by args[0] ms
// (AHwschedProcess_setConnectTimeout). Reports "status=S".
HWSCHED_TEST_ROLE(bounded_lookup) {
    if (AHwschedProcess_setConnectTimeout(std::stoi(args.at(0))) != STATUS_OK) return 2;
    AIBinder* found = nullptr;
    const binder_status_t status = AHwschedService_get(kInstance, 0, &found);
    ndk::SpAIBinder binder(found);
    hwsched::testing::report("status=" + std::to_string(status));
    return 0;
}

// A datagram socket of the test's own, as a service manager keeps one.
struct NotifySocket {
    os::UniqueFd fd;
    std::string name;  // as NOTIFY_SOCKET gives it

    static NotifySocket make(bool abstract, const std::string& dir) {
        NotifySocket socket;
        socket.fd = os::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.name = abstract ? "@hwsched-test-notify-" + std::to_string(::getpid()) : dir + "/notify";
        std::memcpy(address.sun_path, socket.name.c_str(), socket.name.size());
        if (abstract) address.sun_path[0] = '\0';
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.name.size());
        if (::bind(socket.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) socket.fd.reset();
        return socket;
    }

    // The next notice, or nothing within the bound.
    std::optional<std::string> next(std::chrono::milliseconds bound = hwsched::testing::kDefaultWait) {
        if (!hwsched::testing::waitReadable(fd.get(), bound)) return std::nullopt;
        char buffer[256];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        return n > 0 ? std::optional<std::string>(std::string(buffer, static_cast<size_t>(n))) : std::nullopt;
    }
};

class ServiceLifecycle : public ReliabilityTest {};

TEST_F(ServiceLifecycle, ReadinessComesAfterRegistrationAndAStopEndsJoinThreadPool) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract notify socket" : "notify socket in the file system");
        NotifySocket notify = NotifySocket::make(abstract, registryDir());
        ASSERT_TRUE(notify.fd.valid());
        ChildProcess& service = spawn("stoppable_service", {}, {{"NOTIFY_SOCKET", notify.name}});
        ASSERT_EQ(notify.next(), "READY=1");
        // Ready means found: a client that the manager starts after the
        // service's readiness finds the name.
        os::Result<registry::Registry> registry = registry::Registry::open();
        ASSERT_TRUE(registry.ok());
        os::Result<registry::ServiceEntry> entry = registry->find(kInstance);
        ASSERT_TRUE(entry.ok());
        EXPECT_EQ(entry->pid, service.pid());
        ASSERT_TRUE(service.waitReady());

        ASSERT_TRUE(service.kill(SIGTERM));
        EXPECT_EQ(notify.next(), "STOPPING=1");
        EXPECT_EQ(service.readLine(), "returned found=0");
        const std::optional<int> status = service.waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << ChildProcess::describe(*status);
        EXPECT_FALSE(registry->find(kInstance).ok());
        ::unlink((registryDir() + "/notify").c_str());
    }
}

TEST_F(ServiceLifecycle, NoticesCanBeTurnedOff) {
    NotifySocket notify = NotifySocket::make(false, registryDir());
    ASSERT_TRUE(notify.fd.valid());
    ChildProcess& service = spawn("stoppable_service", {}, {{"NOTIFY_SOCKET", notify.name}, {"HWSCHED_NOTIFY", "0"}});
    ASSERT_TRUE(service.waitReady());
    ASSERT_TRUE(service.kill(SIGTERM));
    ASSERT_TRUE(service.waitExit());
    // Everything the service would have sent was sent by now.
    EXPECT_EQ(notify.next(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(ServiceLifecycle, ANotifySocketThatCannotTakeTheNoticeNeitherHoldsTheServiceNorItsStop) {
    enum class Kind { kFull, kMissing, kRegularFile };
    for (const Kind kind : {Kind::kFull, Kind::kMissing, Kind::kRegularFile}) {
        SCOPED_TRACE(kind == Kind::kFull ? "full" : kind == Kind::kMissing ? "missing" : "regular file");
        NotifySocket notify;
        std::string name = registryDir() + "/notify-missing";
        if (kind == Kind::kFull) {
            notify = NotifySocket::make(false, registryDir());
            ASSERT_TRUE(notify.fd.valid());
            name = notify.name;
            // Filled to the brim, as by a manager that has stopped reading.
            os::UniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, name.c_str(), name.size());
            ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            int sent = 0;
            while (::send(filler.get(), "X=1", 3, MSG_DONTWAIT) == 3) ASSERT_LT(++sent, 1 << 20);
            ASSERT_EQ(errno, EAGAIN);
        } else if (kind == Kind::kRegularFile) {
            name = registryDir() + "/notify-file";
            std::ofstream(name) << "not a socket\n";
        }
        ChildProcess& service = spawn("stoppable_service", {}, {{"NOTIFY_SOCKET", name}});
        ASSERT_TRUE(service.waitReady());
        EXPECT_EQ(lookupAndEcho(), "echo 0");
        ASSERT_TRUE(service.kill(SIGTERM));
        EXPECT_EQ(service.readLine(), "returned found=0");
        const std::optional<int> status = service.waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << ChildProcess::describe(*status);
        ::unlink(name.c_str());
    }
}

TEST_F(ServiceLifecycle, AHandedSocketThatIsNoListeningUnixStreamSocketIsRefusedAndNeverServed) {
    struct Case {
        const char* kind;
        const char* what;  // as the log line names it
    };
    for (const Case& c : {Case{"tcp", "an IPv4 TCP socket that listens"}, Case{"datagram", "a Unix datagram socket"}}) {
        SCOPED_TRACE(c.kind);
        ChildProcess& service = spawn("handed_socket_service", {c.kind});
        std::optional<int> port;
        if (std::string(c.kind) == "tcp") {
            const std::optional<std::string> line = service.readLine();
            ASSERT_TRUE(line && line->rfind("port ", 0) == 0) << line.value_or("(none)");
            port = std::atoi(line->c_str() + 5);
        }
        const std::optional<std::string> logged = service.readLine();
        ASSERT_TRUE(logged);
        EXPECT_NE(logged->find("refusing descriptor 3 handed in by the service manager (LISTEN_FDS): it is " +
                               std::string(c.what) + ", not a listening Unix stream socket"),
                  std::string::npos)
                << *logged;
        ASSERT_TRUE(service.waitReady());
        // Served on a socket of its own, found where local clients look.
        EXPECT_EQ(lookupAndEcho(), "echo 0");
        if (port) {
            // The refused listener is closed: nothing answers over TCP.
            os::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(*port));
            EXPECT_NE(::connect(tcp.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        ASSERT_TRUE(service.kill(SIGTERM));
        const std::optional<int> status = service.waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << ChildProcess::describe(*status);
    }
}

TEST_F(ServiceLifecycle, ALookupOfAStoppedServiceEndsAtTheConnectTimeoutTheProgramSet) {
    ChildProcess* service = startService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->stop());
    ChildProcess& client = spawn("bounded_lookup", {"300"});
    EXPECT_EQ(client.readLine(), "status=" + std::to_string(STATUS_TIMED_OUT));
    ASSERT_TRUE(service->kill(SIGCONT));
    ChildProcess& again = spawn("bounded_lookup", {"-1"});
    EXPECT_EQ(again.readLine(), "status=0");
}

TEST_F(ServiceLifecycle, AWatcherSeesAnInstanceAppearGoAndComeBack) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<int32_t, int32_t>> events;  // (event, pid)
        hwsched::testing::Counter count;
        bool stop = false;
    } seen;
    std::thread watcher([&] {
        (void)AHwschedService_watch(
                [](const char* instance, int32_t event, int32_t pid, void* context) {
                    auto* s = static_cast<Seen*>(context);
                    if (std::string(instance) != kInstance) return;
                    std::lock_guard<std::mutex> lock(s->mutex);
                    s->events.emplace_back(event, pid);
                    s->stop = s->events.size() == 3;
                    s->count.arrive();
                },
                &seen, static_cast<int32_t>(hwsched::testing::kDefaultWait.count() * 3), &seen.stop);
    });
    // Joined on every way out; a failed test waits for the watch's bound.
    struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); }
    } joiner{watcher};
    ChildProcess* first = startService();
    ASSERT_NE(first, nullptr);
    const int32_t firstPid = first->pid();
    ASSERT_TRUE(seen.count.waitFor(1));
    first->kill(SIGKILL);  // no withdrawal: the watcher must notice the death itself
    ASSERT_TRUE(first->waitExit());
    ASSERT_TRUE(seen.count.waitFor(2));
    ChildProcess* second = startService();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(seen.count.waitFor(3));
    std::lock_guard<std::mutex> lock(seen.mutex);
    const std::vector<std::pair<int32_t, int32_t>> expected = {
            {AHWSCHED_SERVICE_APPEARED, firstPid},
            {AHWSCHED_SERVICE_GONE, firstPid},
            {AHWSCHED_SERVICE_APPEARED, second->pid()},
    };
    EXPECT_EQ(seen.events, expected);
}

}  // namespace
}  // namespace hwsched::reliability
