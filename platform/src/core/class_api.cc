// The AIBinder_Class_* calls of binder_ibinder.h.
#include "core/binder_class.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Classes live until the process ends; the registry keeps them reachable (so
// leak checkers do not report them) and is itself never destroyed, because
// pool threads may still use a class while static destructors run.
class ClassRegistry {
  public:
    static ClassRegistry& instance() {
        static ClassRegistry* registry = new ClassRegistry();
        return *registry;
    }

    AIBinder_Class* add(std::unique_ptr<AIBinder_Class> clazz) {
        std::lock_guard<std::mutex> lock(mMutex);
        mClasses.push_back(std::move(clazz));
        return mClasses.back().get();
    }

  private:
    std::mutex mMutex;
    std::vector<std::unique_ptr<AIBinder_Class>> mClasses;
};

}  // namespace

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    std::unique_ptr<AIBinder_Class> clazz(
        new (std::nothrow) AIBinder_Class(interfaceDescriptor, onCreate, onDestroy, onTransact));
    if (clazz == nullptr) return nullptr;
    return ClassRegistry::instance().add(std::move(clazz));
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    if (clazz != nullptr) clazz->onDump.store(onDump, std::memory_order_release);
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) {
        clazz->handleShellCommand.store(handleShellCommand, std::memory_order_release);
    }
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}
