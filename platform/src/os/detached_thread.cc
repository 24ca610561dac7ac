/*
 * Moves the work to the heap, starts a detached pthread on it and reports a failed start as a
 * status; the new thread, or startDetached when no thread starts, frees it.
 */
#include "os/detached_thread.h"

#include <pthread.h>

#include <memory>
#include <new>

namespace hwsched::os {
namespace {

void* run(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

}  // namespace

binder_status_t startDetached(std::function<void()> body) {
    auto* handed = new (std::nothrow) std::function<void()>(std::move(body));
    if (handed == nullptr) return STATUS_NO_MEMORY;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete handed;
        return STATUS_NO_MEMORY;
    }
    (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, &run, handed);
    (void)pthread_attr_destroy(&attributes);
    // run never began, so the function object is still owned here. pthread_create returns a
    // positive error number, negated into a status.
    if (started != 0) {
        delete handed;
        return -started;
    }
    return STATUS_OK;
}

}  // namespace hwsched::os
