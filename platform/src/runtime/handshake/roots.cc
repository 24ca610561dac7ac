/*
 * A mutex-guarded map owns one reference per name; lookups leave with their own.
 */
#include "runtime/handshake/roots.h"

#include <utility>

namespace hwsched::runtime {

using core::StrongBinder;

void NamedRoots::set(const std::string& name, AIBinder* binder) {
    std::lock_guard<std::mutex> lock(mutex_);
    roots_[name] = StrongBinder::retain(binder);
}

void NamedRoots::remove(const std::string& name) {
    // Declared before the lock, so destroyed after it: the reference is let go once the mutex is
    // free.
    StrongBinder dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = roots_.find(name);
    if (found == roots_.end()) return;
    dropped = std::move(found->second);
    roots_.erase(found);
}

StrongBinder NamedRoots::find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = roots_.find(name);
    // Retained while still locked, so a concurrent remove() cannot drop the last reference first.
    return found == roots_.end() ? StrongBinder() : StrongBinder::retain(found->second.get());
}

}  // namespace hwsched::runtime
