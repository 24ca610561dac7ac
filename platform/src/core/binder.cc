#include "core/binder.h"

#include "core/binder_class.h"
#include "log/log.h"

#include <cstdlib>

namespace hwsched::core {

void fatal(const char* message) {
    log::write(log::Priority::kCritical, "%s", message);
    std::abort();
}

}  // namespace hwsched::core

AIBinder::~AIBinder() = default;

const char* AIBinder::interfaceDescriptor() const {
    const AIBinder_Class* clazz = getClass();
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

void AIBinder::incStrong() {
    // Relaxed is enough: the caller already holds a reference, which orders
    // everything before it.
    if (mStrong.fetch_add(1, std::memory_order_relaxed) <= 0) {
        hwsched::core::fatal("AIBinder_incStrong on a binder whose last strong reference is gone");
    }
}

bool AIBinder::tryIncStrong() {
    int32_t count = mStrong.load(std::memory_order_relaxed);
    while (count > 0) {
        if (mStrong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void AIBinder::decStrong() {
    int32_t before = mStrong.fetch_sub(1, std::memory_order_acq_rel);
    if (before > 1) return;
    if (before < 1) hwsched::core::fatal("AIBinder_decStrong without a strong reference");
    onLastStrongRef();
    decWeak();  // the stand-in for "strong references exist"
}

void AIBinder::incWeak() {
    if (mWeak.fetch_add(1, std::memory_order_relaxed) <= 0) {
        hwsched::core::fatal("weak reference taken on a freed binder");
    }
}

void AIBinder::decWeak() {
    int32_t before = mWeak.fetch_sub(1, std::memory_order_acq_rel);
    if (before > 1) return;
    if (before < 1) hwsched::core::fatal("weak reference dropped that was not held");
    delete this;
}

bool AIBinder::associateClass(const AIBinder_Class* clazz) {
    if (clazz == nullptr || !servesClass(*clazz)) return false;
    const AIBinder_Class* expected = nullptr;
    if (mClass.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel)) return true;
    // Already set, by us or by another thread: the first class stays. It
    // served clazz too, or servesClass would have said no.
    return true;
}
