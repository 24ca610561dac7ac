#include "runtime/counted_interfaces.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/binder_class.h"

namespace hwsched::runtime {
namespace {

struct Table {
    std::mutex mutex;  // everything below
    std::map<std::string, uint32_t, std::less<>> ids;
    std::vector<CountedInterface> interfaces;  // id i at i - 1
};

Table& table() {
    static Table* instance = new Table();  // never destroyed: any thread may count at exit
    return *instance;
}

uint32_t intern(std::string_view descriptor, const AHwschedDescription* description) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto found = t.ids.find(descriptor);
    if (found != t.ids.end()) {
        CountedInterface& known = t.interfaces[found->second - 1];
        if (known.description == nullptr) known.description = description;
        return found->second;
    }
    if (t.interfaces.size() >= kCountedInterfaces) return 0;
    const auto id = static_cast<uint32_t>(t.interfaces.size() + 1);
    t.ids.emplace(std::string(descriptor), id);
    t.interfaces.push_back({id, std::string(descriptor), description});
    return id;
}

}  // namespace

uint32_t countedInterface(const AIBinder_Class* clazz, std::string_view descriptor) {
    if (clazz == nullptr) {
        // A proxy that no interface's code claimed (a tool's or a
        // forwarder's) is known by its descriptor only: the last one is kept
        // per thread, so that a stream of its calls takes no shared lock.
        thread_local std::string last_descriptor;
        thread_local bool known = false;
        thread_local uint32_t known_id = 0;
        if (!known || descriptor != last_descriptor) {
            known_id = intern(descriptor, nullptr);
            last_descriptor.assign(descriptor);
            known = true;
        }
        return known_id;
    }
    // Classes are never freed, so a class pointer names one interface for
    // good. A description attached later is taken on the next miss.
    thread_local const AIBinder_Class* last_class = nullptr;
    thread_local const AHwschedDescription* last_description = nullptr;
    thread_local uint32_t last_id = 0;
    const AHwschedDescription* description = clazz->description.load(std::memory_order_acquire);
    if (clazz != last_class || description != last_description) {
        last_id = intern(clazz->descriptor, description);
        last_class = clazz;
        last_description = description;
    }
    return last_id;
}

std::vector<CountedInterface> countedInterfaces() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.interfaces;
}

}  // namespace hwsched::runtime
