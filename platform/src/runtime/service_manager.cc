// The C calls of binder_manager.h and binder_process.h, and the registry's
// path for hwsched/binder_introspection.h: the registry in the
// file system, this process's registrations, and its listener for calls.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <hwsched/binder_introspection.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "log/log.h"
#include "registry/registry.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"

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
};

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

os::UniqueFd connectToProcess(uint64_t peer, pid_t pid, binder_status_t* status) {
    (void)peer;  // the hello on the connection checks that it reached that peer
    ServiceManager& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    const registry::Registry* registry = openRegistry(m, status);
    if (registry == nullptr) return {};
    os::Result<os::UniqueFd> socket =
            registry->connectSocket(registry::Registry::processSocketName(pid));
    if (!socket.ok()) {
        // Nothing listens there: the peer serves no calls (it has no thread
        // pool), or it is gone.
        // A socket that is there but refuses was left by a process that died.
        *status = socket.status() == -ECONNREFUSED ? STATUS_DEAD_OBJECT
                  : socket.status() == -ENOENT     ? STATUS_INVALID_OPERATION
                                                   : socket.status();
        return {};
    }
    return socket.take();
}

void withdrawAllAtExit() {
    ServiceManager& m = manager();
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

// Peers need the connector even in a process that never listens itself.
void ensureConnector() { Runtime::get().setCallConnector(&connectToProcess); }

// A failed lookup returns null with errno saying why (binder_manager.h):
// the errno of a status that is one, EIO for the others.
AIBinder* failLookup(binder_status_t status) {
    errno = status < 0 && status > -4096 ? -status : EIO;
    return nullptr;
}

AIBinder* lookup(const char* instance) {
    if (instance == nullptr || registry::checkInstanceName(instance) != STATUS_OK) {
        return failLookup(STATUS_BAD_VALUE);
    }
    ensureConnector();
    Runtime& runtime = Runtime::get();
    core::StrongBinder local = runtime.root(instance);
    if (local) return local.release();
    os::UniqueFd socket;
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        binder_status_t status = STATUS_OK;
        const registry::Registry* registry = openRegistry(m, &status);
        if (registry == nullptr) return failLookup(status);
        os::Result<os::UniqueFd> connected = registry->connect(instance);
        if (!connected.ok()) return failLookup(connected.status());
        socket = connected.take();
    }
    core::StrongBinder root;
    const binder_status_t greeted = runtime.greet(std::move(socket), instance, &root);
    if (greeted != STATUS_OK) return failLookup(greeted);
    return root.release();
}

// Waits for the name, then looks it up. A name that goes again between the
// wait and the lookup is waited for again, until the deadline.
AIBinder* waitAndLookup(const char* instance, std::chrono::milliseconds timeout) {
    if (instance == nullptr || registry::checkInstanceName(instance) != STATUS_OK) {
        return failLookup(STATUS_BAD_VALUE);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (AIBinder* binder = lookup(instance)) return binder;
        std::chrono::milliseconds left = os::kWaitForever;
        if (timeout != os::kWaitForever) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return failLookup(STATUS_NAME_NOT_FOUND);
        }
        // Waits on a registry of its own, outside the manager's lock.
        os::Result<registry::Registry> own = registry::Registry::open();
        if (!own.ok()) return failLookup(own.status());
        os::Result<registry::ServiceEntry> waited = own->waitFor(instance, left);
        if (!waited.ok()) {
            return failLookup(waited.status() == STATUS_TIMED_OUT ? STATUS_NAME_NOT_FOUND
                                                                  : waited.status());
        }
        if (AIBinder* binder = lookup(instance)) return binder;
        // Registered but not reachable (busy, say): a failure of its own,
        // unless the name went meanwhile. errno is the lookup's.
        const int why = errno;
        if (own->find(instance).ok()) {
            errno = why;
            return nullptr;
        }
    }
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
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.served.count(instance) != 0) return EX_ILLEGAL_STATE;
    if (hwsched::runtime::listenForCalls(m) != STATUS_OK) return EX_ILLEGAL_STATE;
    binder_status_t status = STATUS_OK;
    const hwsched::registry::Registry* registry = hwsched::runtime::openRegistry(m, &status);
    if (registry == nullptr) return EX_ILLEGAL_STATE;
    hwsched::os::Result<hwsched::registry::Registration> added = registry->add(instance);
    if (!added.ok()) {
        return added.status() == STATUS_BAD_VALUE ? EX_ILLEGAL_ARGUMENT : EX_ILLEGAL_STATE;
    }
    Runtime& runtime = Runtime::get();
    // The root is in place before the first client can connect.
    runtime.setRoot(instance, binder);
    hwsched::registry::Registration registration = added.take();
    uint64_t watch = 0;
    if (runtime.listen(registration.takeListener(), &watch) != STATUS_OK) {
        runtime.removeRoot(instance);
        return EX_ILLEGAL_STATE;
    }
    m.served.emplace(instance, hwsched::runtime::Served{std::move(registration), watch});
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
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    return hwsched::runtime::lookup(instance);
}

AIBinder* AServiceManager_getService(const char* instance) {
    return hwsched::runtime::waitAndLookup(instance, hwsched::runtime::kGetServiceTimeout);
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    return hwsched::runtime::waitAndLookup(instance, hwsched::os::kWaitForever);
}

binder_status_t AServiceManager_listServices(AServiceManager_onInstance onInstance, void* context) {
    if (onInstance == nullptr) return STATUS_UNEXPECTED_NULL;
    std::vector<hwsched::registry::ServiceEntry> entries;
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        binder_status_t status = STATUS_OK;
        const hwsched::registry::Registry* registry = hwsched::runtime::openRegistry(m, &status);
        if (registry == nullptr) return status;
        hwsched::os::Result<std::vector<hwsched::registry::ServiceEntry>> listed = registry->list();
        if (!listed.ok()) return listed.status();
        entries = listed.take();
    }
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

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Runtime::get().pool().setMaxThreads(numThreads);
}

void ABinderProcess_startThreadPool(void) {
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (const binder_status_t status = hwsched::runtime::listenForCalls(m); status != STATUS_OK) {
            hwsched::log::write(hwsched::log::Priority::kError,
                                "this process cannot listen for calls from its peers (status %d)", status);
        }
    }
    Runtime::get().pool().start();
}

void ABinderProcess_joinThreadPool(void) {
    {
        ServiceManager& m = manager();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (const binder_status_t status = hwsched::runtime::listenForCalls(m); status != STATUS_OK) {
            hwsched::log::write(hwsched::log::Priority::kError,
                                "this process cannot listen for calls from its peers (status %d)", status);
        }
    }
    Runtime::get().pool().join();
}
