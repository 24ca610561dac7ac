// A service's life under a service manager, with no manager running: the
// test holds the notify socket itself. Readiness comes once the instance is
// registered, a stop withdraws it and makes joinThreadPool return, and a
// watcher sees instances appear, go and come back.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <hwsched/binder_service.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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

TEST_F(ServiceLifecycle, AWatcherSeesAnInstanceAppearGoAndComeBack) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<int32_t, int32_t>> events;  // (event, pid)
        hwsched::testing::Counter count;
        bool stop = false;
    } seen;
    std::thread watcher([&] {
        (void)AHwsched_watchServices(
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
