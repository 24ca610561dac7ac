// A client that is called back: it hands the example service's notifier a
// listener object of its own (in a parcel), prints each sched_msg that the
// service passes on to it, and links a death recipient to the service, so it
// learns when the service is gone. Uses the binder platform alone.
//
//   example_watcher INSTANCE COUNT
//
// Prints "subscribed", then one line per notice; after COUNT notices it
// waits for the service to end, prints "service died" and exits 0. Exits 1
// when something fails or nothing comes within a minute.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "notifier.h"

namespace {

constexpr std::chrono::seconds kPatience(60);

// What the listener and the death recipient report, on their threads, to
// main. It lives until the process ends, since a notice may still come in
// while main returns.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    int notices = 0;
    bool serviceDied = false;
};

// The listener's transactions. A process without a thread pool takes
// one-way calls on the runtime's own thread, so this client needs no pool;
// a listener that answers two-way calls would (binder_process.h).
binder_status_t onListenerTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel*) {
    if (code != example::kNotify) return STATUS_UNKNOWN_TRANSACTION;
    int32_t kind = 0;
    int32_t value = 0;
    std::string text;
    if (AParcel_readInt32(in, &kind) != STATUS_OK || ndk::AParcel_readData(in, &text) != STATUS_OK ||
        AParcel_readInt32(in, &value) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    auto* watch = static_cast<Watch*>(AIBinder_getUserData(binder));
    std::lock_guard<std::mutex> lock(watch->mutex);
    std::printf("notified sched_msg(%d, \"%s\", %d)\n", kind, text.c_str(), value);
    std::fflush(stdout);
    ++watch->notices;
    watch->changed.notify_all();
    return STATUS_OK;
}

// Runs on the runtime's own thread once the service's process is gone; the
// cookie is the Watch that main keeps.
void onServiceDied(void* cookie) {
    auto* watch = static_cast<Watch*>(cookie);
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->serviceDied = true;
    watch->changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: example_watcher INSTANCE COUNT\n");
        return 2;
    }
    const std::string notifierName = example::notifierInstance(argv[1]);
    const int count = std::atoi(argv[2]);

    ndk::SpAIBinder notifier(AServiceManager_getService(notifierName.c_str()));
    if (notifier.get() == nullptr) {
        std::fprintf(stderr, "example_watcher: no service %s\n", notifierName.c_str());
        return 1;
    }
    Watch& watch = *new Watch;  // never freed: see Watch
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onServiceDied));
    if (AIBinder_linkToDeath(notifier.get(), recipient.get(), &watch) != STATUS_OK) {
        std::fprintf(stderr, "example_watcher: the service is gone already\n");
        return 1;
    }

    // The listener's user data is the Watch (the class's create callback
    // returns its argument); the parcel carries the listener to the service,
    // which keeps a proxy of it.
    static AIBinder_Class* const listenerClass = AIBinder_Class_define(
            example::kListenerDescriptor, [](void* args) { return args; }, [](void*) {}, onListenerTransact);
    ndk::SpAIBinder listener(listenerClass != nullptr ? AIBinder_new(listenerClass, &watch) : nullptr);
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(notifier.get(), &in);
    if (status == STATUS_OK) status = AParcel_writeStrongBinder(in, listener.get());
    if (status == STATUS_OK) status = AIBinder_transact(notifier.get(), example::kSubscribe, &in, &out, 0);
    AParcel_delete(in);  // null unless prepared and never sent
    AParcel_delete(out);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "example_watcher: subscribing failed with status %d\n", status);
        return 1;
    }
    std::printf("subscribed\n");
    std::fflush(stdout);

    std::unique_lock<std::mutex> lock(watch.mutex);
    const bool done = watch.changed.wait_for(lock, kPatience, [&] { return watch.notices >= count && watch.serviceDied; });
    if (!done) {
        std::fprintf(stderr, "example_watcher: %d notice(s) of %d, service %s\n", watch.notices, count,
                     watch.serviceDied ? "died" : "still there");
        return 1;
    }
    std::printf("service died\n");
    std::fflush(stdout);
    return 0;
}
