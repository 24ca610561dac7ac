// The C calls of binder_manager.h and binder_process.h, and the registry's
// path for hwsched/binder_introspection.h: the registry in the
// file system, this process's registrations, and its listener for calls.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <hwsched/binder_introspection.h>
#include <hwsched/binder_service.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.h"
#include "policy/policy.h"
#include "registry/directory.h"
#include "registry/registry.h"
#include "registry/watch.h"
#include "runtime/answer_bound.h"
#include "runtime/counted_interfaces.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "runtime/service_manager_link.h"

namespace hwsched::runtime {
namespace {

struct Served {
    registry::Registration registration;
    uint64_t watch;
};

// What this process registered and listens on. Never destroyed (like the
// runtime); the exit handler withdraws the registrations.
struct ServiceManager {
    std::mutex mutex;
    std::optional<registry::Registry> registry;
    std::string registry_path;
    std::map<std::string, Served> served;
    // The registry directory this process listens for calls in; a process
    // whose environment names a new directory listens there too.
    std::string listening_in;
    bool exit_handler = false;
    // READY=1 went to the service manager (or was tried): once per process.
    bool ready_said = false;
    bool stopped = false;  // AHwschedProcess_stop ran
};

// The names this process serves, for the admission of peers on the loop
// thread: kept apart from the manager's mutex, which is held while the
// manager waits for the runtime.
struct ServedNames {
    std::mutex mutex;
    std::vector<std::string> names;
    std::string last_policy_errors;  // printed once each time they change
};

ServedNames& servedNames() {
    static ServedNames* names = new ServedNames();
    return *names;
}

ServiceManager& manager() {
    static ServiceManager* instance = new ServiceManager();
    return *instance;
}

// The registry the environment names now, opened once per directory. With
// the manager's mutex held.
const registry::Registry* openRegistry(ServiceManager& m, binder_status_t* status) {
    os::Result<registry::DirectoryPath> path = registry::resolveRegistryDirectory();
    if (!path.ok()) {
        *status = path.status();
        return nullptr;
    }
    if (m.registry && m.registry_path == path->path) return &*m.registry;
    os::Result<registry::Registry> opened = registry::Registry::open();
    if (!opened.ok()) {
        *status = opened.status();
        return nullptr;
    }
    m.registry.emplace(opened.take());
    m.registry_path = path->path;
    return &*m.registry;
}

os::UniqueFd connectToProcess(uint64_t peer, pid_t pid, uid_t uid, binder_status_t* status) {
    (void)peer;  // the hello on the connection checks that it reached that peer
    ServiceManager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    const registry::Registry* registry = openRegistry(m, status);
    if (registry == nullptr) return {};
    os::Result<os::UniqueFd> socket =
            registry->connectSocket(registry::Registry::processSocketName(pid), uid);
    if (!socket.ok()) {
        // No socket there: a process that lives serves no calls (it has no
        // thread pool: STATUS_INVALID_OPERATION, as binder_process.h says);
        // one that is gone is dead, not "no pool". A socket that is there
        // but refuses was left by a process that died.
        const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        *status = socket.status() == -ECONNREFUSED              ? STATUS_DEAD_OBJECT
                  : socket.status() == -ENOENT && gone           ? STATUS_DEAD_OBJECT
                  : socket.status() == -ENOENT                   ? STATUS_INVALID_OPERATION
                                                                 : socket.status();
        return {};
    }
    return socket.take();
}

// Whether READY=1 is due now: once this process has registered an instance
// and serves (its pool runs, or a thread is about to join it). With the
// mutex held; the caller says it once the mutex is released, since a
// service manager that does not read its socket may make the send wait.
[[nodiscard]] bool readyDue(ServiceManager& m, bool joining) {
    if (m.ready_said || m.stopped || m.served.empty()) return false;
    if (!joining && !Runtime::get().pool().started()) return false;
    m.ready_said = true;
    return true;
}

void sayReady(bool due) {
    if (due) (void)notifyServiceManager("READY=1");
}

void withdrawAllAtExit() {
    ServiceManager& m = manager();
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        stopping = m.ready_said && !m.stopped;
        m.stopped = true;
    }
    if (stopping) (void)notifyServiceManager("STOPPING=1");
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto& [name, served] : m.served) served.registration.withdraw();
    if (m.registry && !m.listening_in.empty()) {
        m.registry->removeSocket(registry::Registry::processSocketName(::getpid()));
    }
}

// Listens for calls of peers on this process's own socket. With the
// manager's mutex held.
binder_status_t listenForCalls(ServiceManager& m) {
    if (!m.exit_handler) {
        std::atexit(withdrawAllAtExit);
        m.exit_handler = true;
    }
    binder_status_t status = STATUS_OK;
    const registry::Registry* registry = openRegistry(m, &status);
    if (registry == nullptr) return status;
    if (m.listening_in == registry->path()) return STATUS_OK;
    Runtime& runtime = Runtime::get();
    os::Result<os::UniqueFd> listener =
            registry->listenSocket(registry::Registry::processSocketName(::getpid()));
    if (!listener.ok()) return listener.status();
    uint64_t watch = 0;
    status = runtime.listen(listener.take(), &watch);
    if (status != STATUS_OK) return status;
    runtime.setCallConnector(&connectToProcess);
    m.listening_in = registry->path();
    return STATUS_OK;
}

// Says why a pool's process cannot listen for calls, in words. With the
// manager's mutex held.
void reportListenFailure(ServiceManager& m, binder_status_t status) {
    if (status == STATUS_OK) return;
    const char* where = m.registry ? m.registry->path().c_str() : "the registry";
    if (status == -ENOENT && m.registry && m.registry->isSystem()) {
        // Only the accounts given a name have a place in the system registry.
        hwsched::log::write(hwsched::log::Priority::kWarning,
                            "this process cannot listen for calls from its peers in the system registry %s: "
                            "no instance there was given to uid %u, so its objects take no two-way calls "
                            "that a peer starts on its own",
                            where, static_cast<unsigned>(::geteuid()));
        return;
    }
    const bool errno_status = status < 0 && status > -4096;
    hwsched::log::write(hwsched::log::Priority::kError,
                        "this process cannot listen for calls from its peers in %s: %s (status %d)", where,
                        errno_status ? std::strerror(-status) : "the runtime failed", status);
}

// Peers need the connector even in a process that never listens itself.
void ensureConnector() { Runtime::get().setCallConnector(&connectToProcess); }

// A failed lookup returns null with errno saying why (binder_manager.h):
// the errno of a status that is one, EIO for the others.
AIBinder* failLookup(binder_status_t status) {
    errno = status < 0 && status > -4096 ? -status : EIO;
    return nullptr;
}

// Prints the policy's errors when they differ from those printed last, so
// that a service says once why its policy closed access, not per peer.
void reportPolicyErrors(const policy::Policy& rules) {
    std::string text;
    for (const policy::PolicyError& error : rules.errors()) {
        text += error.file + (error.line > 0 ? ":" + std::to_string(error.line) : std::string()) +
                ": " + error.message + "\n";
    }
    ServedNames& served = servedNames();
    std::lock_guard<std::mutex> lock(served.mutex);
    if (text == served.last_policy_errors) return;
    served.last_policy_errors = text;
    // An error of a whole file or directory (line 0, such as one not
    // trusted) says itself what it closes.
    for (const policy::PolicyError& error : rules.errors()) {
        if (error.line > 0) {
            hwsched::log::write(hwsched::log::Priority::kError,
                                "policy error: %s:%d: %s (none of this file's lines counts)",
                                error.file.c_str(), error.line, error.message.c_str());
        } else {
            hwsched::log::write(hwsched::log::Priority::kError, "policy error: %s: %s", error.file.c_str(),
                                error.message.c_str());
        }
    }
}

// The system registry's admission: root and this process's own user always,
// others as the policy files say, read afresh for each new connection so
// that an administrator's change needs no restart. The system registry is
// root's, so only files that root owns (and nobody else may write) count.
binder_status_t admitPeer(std::string_view instance, const PeerCredentials& peer) {
    const uid_t self = ::geteuid();
    if (peer.uid == 0 || peer.uid == self) return STATUS_OK;
    std::vector<std::string> wanted;
    if (!instance.empty()) {
        wanted.emplace_back(instance);
    } else {
        ServedNames& served = servedNames();
        std::lock_guard<std::mutex> lock(served.mutex);
        wanted = served.names;
    }
    const policy::Policy rules = policy::Policy::read(policy::Policy::directory());
    reportPolicyErrors(rules);
    const policy::Caller caller{peer.uid, peer.gid, peer.groups};
    for (const std::string& name : wanted) {
        if (rules.mayCall(name, self, caller)) return STATUS_OK;
    }
    return STATUS_PERMISSION_DENIED;
}

// The process that answered a lookup, as the kernel attached it to the
// hello's reply, must be the one the registry names as the instance's owner
// (or root), whatever made the socket it answered on: the registry's own
// check on connecting sees a handed socket's maker only.
binder_status_t trustAnswerer(std::string_view instance, const PeerCredentials& answerer) {
    ServiceManager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    binder_status_t status = STATUS_OK;
    const registry::Registry* registry = openRegistry(m, &status);
    if (registry == nullptr) return status;
    return registry->checkServer(instance, answerer.pid, answerer.uid);
}

binder_status_t lookup(const char* instance, AIBinder** binder) {
    *binder = nullptr;
    if (instance == nullptr || registry::checkInstanceName(instance) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    ensureConnector();
    Runtime& runtime = Runtime::get();
    core::StrongBinder local = runtime.root(instance);
    if (local) {
        *binder = local.release();
        return STATUS_OK;
    }
    os::UniqueFd socket;
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        binder_status_t status = STATUS_OK;
        const registry::Registry* registry = openRegistry(m, &status);
        if (registry == nullptr) return status;
        os::Result<os::UniqueFd> connected = registry->connect(instance);
        if (!connected.ok()) return connected.status();
        socket = connected.take();
    }
    core::StrongBinder root;
    if (const binder_status_t status =
                runtime.greet(std::move(socket), instance, &root, nullptr, &trustAnswerer);
        status != STATUS_OK) {
        return status;
    }
    if (!root) return STATUS_NAME_NOT_FOUND;
    *binder = root.release();
    return STATUS_OK;
}

// Waits for the name, then looks it up. A name that goes again between the
// wait and the lookup is waited for again, until the deadline.
binder_status_t waitAndLookup(const char* instance, std::chrono::milliseconds timeout,
                              AIBinder** binder) {
    *binder = nullptr;
    if (instance == nullptr || registry::checkInstanceName(instance) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        binder_status_t status = lookup(instance, binder);
        if (status != STATUS_NAME_NOT_FOUND) return status;
        std::chrono::milliseconds left = os::kWaitForever;
        if (timeout != os::kWaitForever) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return STATUS_NAME_NOT_FOUND;
        }
        // Waits on a registry of its own, outside the manager's lock.
        os::Result<registry::Registry> own = registry::Registry::open();
        if (!own.ok()) return own.status();
        os::Result<registry::ServiceEntry> waited = own->waitFor(instance, left);
        if (!waited.ok()) {
            return waited.status() == STATUS_TIMED_OUT ? STATUS_NAME_NOT_FOUND : waited.status();
        }
        status = lookup(instance, binder);
        if (status != STATUS_NAME_NOT_FOUND) return status;
        // Registered but not reachable: a failure of its own, unless the
        // name went meanwhile.
        if (own->find(instance).ok()) return status;
    }
}

void forgetName(const char* instance) {
    ServedNames& served = servedNames();
    std::lock_guard<std::mutex> lock(served.mutex);
    served.names.erase(std::remove(served.names.begin(), served.names.end(), instance),
                       served.names.end());
}

os::Result<std::vector<registry::ServiceEntry>> listRegistry() {
    ServiceManager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    binder_status_t status = STATUS_OK;
    const registry::Registry* registry = openRegistry(m, &status);
    if (registry == nullptr) return os::Failure{status};
    return registry->list();
}

// A failed lookup returns null with errno saying why (binder_manager.h).
AIBinder* lookupOrNull(const char* instance, std::chrono::milliseconds timeout) {
    AIBinder* binder = nullptr;
    const binder_status_t status = timeout.count() == 0 ? lookup(instance, &binder)
                                                         : waitAndLookup(instance, timeout, &binder);
    return status == STATUS_OK ? binder : failLookup(status);
}

}  // namespace
}  // namespace hwsched::runtime

using hwsched::runtime::manager;
using hwsched::runtime::Runtime;
using hwsched::runtime::ServiceManager;

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr || binder->isRemote() ||
        hwsched::registry::checkInstanceName(instance) != STATUS_OK) {
        return EX_ILLEGAL_ARGUMENT;
    }
    ServiceManager& m = manager();
    std::unique_lock<std::mutex> lock(m.mutex);
    if (m.served.count(instance) != 0) return EX_ILLEGAL_STATE;
    {
        // In the system registry a name not given to this user is refused
        // before anything of the process is set up (with a message).
        binder_status_t status = STATUS_OK;
        const hwsched::registry::Registry* registry = hwsched::runtime::openRegistry(m, &status);
        if (registry == nullptr) return EX_ILLEGAL_STATE;
        if (registry->isSystem() && !registry->grantedRecord(instance).ok()) return EX_ILLEGAL_STATE;
    }
    if (hwsched::runtime::listenForCalls(m) != STATUS_OK) return EX_ILLEGAL_STATE;
    binder_status_t status = STATUS_OK;
    const hwsched::registry::Registry* registry = hwsched::runtime::openRegistry(m, &status);
    if (registry == nullptr) return EX_ILLEGAL_STATE;
    // A socket the service manager made for this instance serves it: its
    // clients have waited in it while this process started.
    hwsched::os::Result<hwsched::registry::Registration> added =
            registry->add(instance, hwsched::runtime::takeActivationSocket(instance));
    if (!added.ok()) {
        return added.status() == STATUS_BAD_VALUE ? EX_ILLEGAL_ARGUMENT : EX_ILLEGAL_STATE;
    }
    // The interface served is in the stats report, and so in a monitor
    // capture's first line, before anybody calls it.
    (void)hwsched::runtime::countedInterface(binder->getClass(), {});
    Runtime& runtime = Runtime::get();
    {
        hwsched::runtime::ServedNames& names = hwsched::runtime::servedNames();
        std::lock_guard<std::mutex> named(names.mutex);
        names.names.emplace_back(instance);
    }
    // In the system registry the policy admits each peer; the admission is
    // in place before the first peer can connect, like the root.
    if (registry->isSystem()) runtime.setAccessCheck(&hwsched::runtime::admitPeer);
    // The root is in place before the first client can connect.
    runtime.setRoot(instance, binder);
    hwsched::registry::Registration registration = added.take();
    uint64_t watch = 0;
    if (runtime.listen(registration.takeListener(), &watch) != STATUS_OK) {
        runtime.removeRoot(instance);
        hwsched::runtime::forgetName(instance);
        return EX_ILLEGAL_STATE;
    }
    m.served.emplace(instance, hwsched::runtime::Served{std::move(registration), watch});
    const bool ready = hwsched::runtime::readyDue(m, false);
    lock.unlock();
    hwsched::runtime::sayReady(ready);
    return EX_NONE;
}

binder_exception_t AServiceManager_removeService(const char* instance) {
    if (instance == nullptr || hwsched::registry::checkInstanceName(instance) != STATUS_OK) {
        return EX_ILLEGAL_ARGUMENT;
    }
    ServiceManager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto found = m.served.find(instance);
    if (found == m.served.end()) return EX_ILLEGAL_STATE;
    found->second.registration.withdraw();
    Runtime::get().unlisten(found->second.watch);
    Runtime::get().removeRoot(instance);
    m.served.erase(found);
    hwsched::runtime::forgetName(instance);
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    return hwsched::runtime::lookupOrNull(instance, std::chrono::milliseconds(0));
}

AIBinder* AServiceManager_getService(const char* instance) {
    return hwsched::runtime::lookupOrNull(instance, hwsched::runtime::kGetServiceTimeout);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    return hwsched::runtime::lookupOrNull(instance, hwsched::os::kWaitForever);
}

binder_status_t AHwschedService_get(const char* instance, int32_t timeout_ms, AIBinder** binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    if (timeout_ms == 0) return hwsched::runtime::lookup(instance, binder);
    return hwsched::runtime::waitAndLookup(
            instance,
            timeout_ms < 0 ? hwsched::os::kWaitForever : std::chrono::milliseconds(timeout_ms),
            binder);
}

binder_status_t AServiceManager_listServices(AServiceManager_onInstance onInstance, void* context) {
    if (onInstance == nullptr) return STATUS_UNEXPECTED_NULL;
    hwsched::os::Result<std::vector<hwsched::registry::ServiceEntry>> listed =
            hwsched::runtime::listRegistry();
    if (!listed.ok()) return listed.status();
    const std::vector<hwsched::registry::ServiceEntry> entries = listed.take();
    for (const auto& entry : entries) onInstance(entry.instance.c_str(), entry.pid, context);
    return STATUS_OK;
}

binder_status_t AHwschedRegistry_getDirectory(char* path, size_t size) {
    if (path == nullptr) return STATUS_UNEXPECTED_NULL;
    hwsched::os::Result<hwsched::registry::DirectoryPath> where =
            hwsched::registry::resolveRegistryDirectory();
    if (!where.ok()) return STATUS_BAD_VALUE;
    if (where->path.size() >= size) return STATUS_BAD_INDEX;
    std::memcpy(path, where->path.c_str(), where->path.size() + 1);
    return STATUS_OK;
}

binder_status_t AHwschedService_list(AHwschedService_OnListed on_listed, void* context) {
    if (on_listed == nullptr) return STATUS_UNEXPECTED_NULL;
    hwsched::os::Result<std::vector<hwsched::registry::ServiceEntry>> listed =
            hwsched::runtime::listRegistry();
    if (!listed.ok()) return listed.status();
    for (const auto& entry : *listed) {
        on_listed(entry.instance.c_str(), entry.pid, entry.owner, context);
    }
    return STATUS_OK;
}

binder_status_t AHwschedService_watch(AHwschedService_OnEvent on_event, void* context,
                                      int32_t timeout_ms, bool* stop) {
    if (on_event == nullptr) return STATUS_UNEXPECTED_NULL;
    // A registry of its own: the watch runs for long, outside the manager's lock.
    hwsched::os::Result<hwsched::registry::Registry> registry = hwsched::registry::Registry::open();
    if (!registry.ok()) return registry.status();
    using hwsched::registry::ServiceEvent;
    return hwsched::registry::watchRegistry(
            *registry,
            [&](ServiceEvent event, const hwsched::registry::ServiceEntry& entry) {
                on_event(entry.instance.c_str(),
                         event == ServiceEvent::kAppeared ? AHWSCHED_SERVICE_APPEARED
                                                          : AHWSCHED_SERVICE_GONE,
                         entry.pid, context);
                return stop != nullptr && *stop;
            },
            timeout_ms < 0 ? hwsched::os::kWaitForever : std::chrono::milliseconds(timeout_ms));
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Runtime::get().pool().setMaxThreads(numThreads);
}

void ABinderProcess_startThreadPool(void) {
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        hwsched::runtime::reportListenFailure(m, hwsched::runtime::listenForCalls(m));
    }
    Runtime::get().pool().start();
    ServiceManager& m = manager();
    std::unique_lock<std::mutex> lock(m.mutex);
    const bool ready = hwsched::runtime::readyDue(m, false);
    lock.unlock();
    hwsched::runtime::sayReady(ready);
}

void ABinderProcess_joinThreadPool(void) {
    bool ready = false;
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        hwsched::runtime::reportListenFailure(m, hwsched::runtime::listenForCalls(m));
        ready = hwsched::runtime::readyDue(m, true);
    }
    hwsched::runtime::sayReady(ready);
    Runtime::get().pool().join();
}

binder_status_t AHwschedRegistry_select(int32_t registry) {
    using hwsched::registry::RegistryChoice;
    switch (registry) {
        case AHWSCHED_REGISTRY_FROM_ENVIRONMENT:
            hwsched::registry::chooseRegistry(RegistryChoice::kFromEnvironment);
            return STATUS_OK;
        case AHWSCHED_REGISTRY_USER:
            hwsched::registry::chooseRegistry(RegistryChoice::kUser);
            return STATUS_OK;
        case AHWSCHED_REGISTRY_SYSTEM:
            hwsched::registry::chooseRegistry(RegistryChoice::kSystem);
            return STATUS_OK;
        default:
            return STATUS_BAD_VALUE;
    }
}

binder_status_t AHwschedProcess_setConnectTimeout(int32_t timeout_ms) {
    if (timeout_ms == 0 || timeout_ms < -1) return STATUS_BAD_VALUE;
    hwsched::runtime::setHelloAnswerBound(timeout_ms < 0 ? hwsched::os::kWaitForever
                                                         : std::chrono::milliseconds(timeout_ms));
    return STATUS_OK;
}

void AHwschedProcess_stop(void) {
    std::vector<std::string> names;
    bool stopping = false;
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.stopped) {
            m.stopped = true;
            stopping = m.ready_said;
        }
        for (const auto& [name, served] : m.served) names.push_back(name);
    }
    // Said first: the service manager then takes what follows for a stop,
    // not for a failure.
    if (stopping) (void)hwsched::runtime::notifyServiceManager("STOPPING=1");
    for (const std::string& name : names) (void)AServiceManager_removeService(name.c_str());
    Runtime::get().pool().leaveJoined();
}

bool AHwschedProcess_stopOnSignals(void) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
    // The thread inherits the mask and takes the signals with sigwait, so
    // the stop runs as ordinary code.
    std::thread([signals] {
        int taken = 0;
        while (sigwait(&signals, &taken) != 0) {
        }
        AHwschedProcess_stop();
    }).detach();
    return true;
}
