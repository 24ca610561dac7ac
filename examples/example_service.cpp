// A minimal ISchedAidlInterface service: registers itself under an instance
// name and serves until it is stopped. Beside it, a notifier object
// (notifier.h) takes callback objects from clients and calls each one on
// every sched_msg, until a death recipient says the client is gone.
//
//   example_service [INSTANCE]
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "notifier.h"

using aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface;

namespace {

// The listeners that clients subscribed. Subscriptions come on pool
// threads, sched_msg runs on pool threads, and death notices on the
// runtime's own thread: the mutex serves all three.
class Subscribers {
  public:
    Subscribers() : recipient_(AIBinder_DeathRecipient_new(&Subscribers::onDied)) {}

    binder_status_t add(ndk::SpAIBinder listener) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cookie is the listener's own pointer, used as a key and never
        // followed: it stays valid for that whatever happens to the listener.
        const binder_status_t linked = AIBinder_linkToDeath(listener.get(), recipient_.get(), listener.get());
        if (linked != STATUS_OK) return linked;  // already gone, or not a proxy
        listeners_.push_back(std::move(listener));
        return STATUS_OK;
    }

    void notifyAll(int32_t kind, const std::string& text, int32_t value) {
        std::vector<ndk::SpAIBinder> listeners;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listeners = listeners_;
        }
        // Outside the lock: a one-way call returns once it is sent, but a
        // lock held across calls is a deadlock waiting to happen.
        for (const ndk::SpAIBinder& listener : listeners) {
            AParcel* in = nullptr;
            if (AIBinder_prepareTransaction(listener.get(), &in) != STATUS_OK) continue;
            if (AParcel_writeInt32(in, kind) != STATUS_OK ||
                AParcel_writeString(in, text.data(), static_cast<int32_t>(text.size())) != STATUS_OK ||
                AParcel_writeInt32(in, value) != STATUS_OK) {
                AParcel_delete(in);
                continue;
            }
            // A listener whose process is gone fails here; its death notice
            // removes it.
            (void)AIBinder_transact(listener.get(), example::kNotify, &in, nullptr, FLAG_ONEWAY);
        }
    }

    static Subscribers& get() {
        static Subscribers* subscribers = new Subscribers;  // used until the process ends
        return *subscribers;
    }

  private:
    static void onDied(void* cookie) {
        Subscribers& self = get();
        std::lock_guard<std::mutex> lock(self.mutex_);
        auto gone = std::remove_if(self.listeners_.begin(), self.listeners_.end(),
                                   [cookie](const ndk::SpAIBinder& listener) { return listener.get() == cookie; });
        self.listeners_.erase(gone, self.listeners_.end());
        std::printf("subscriber gone (%zu left)\n", self.listeners_.size());
        std::fflush(stdout);
    }

    std::mutex mutex_;
    std::vector<ndk::SpAIBinder> listeners_;
    ndk::ScopedAIBinder_DeathRecipient recipient_;
};

class ExampleSched : public BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t time, const std::string& name, int32_t source) override {
        std::printf("cur_time(%lld, \"%s\", %d)\n", static_cast<long long>(time), name.c_str(),
                    source);
        std::fflush(stdout);
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus get_sched_data(const std::string& query, std::string* out) override {
        *out = "answer to " + query;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus sched_msg(int32_t kind, const std::string& text, int32_t value) override {
        std::printf("sched_msg(%d, \"%s\", %d)\n", kind, text.c_str(), value);
        std::fflush(stdout);
        Subscribers::get().notifyAll(kind, text, value);
        return ndk::ScopedAStatus::ok();
    }
};

// The notifier's transactions: kSubscribe takes a listener from the parcel.
binder_status_t onNotifierTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel*) {
    if (code != example::kSubscribe) return STATUS_UNKNOWN_TRANSACTION;
    AIBinder* listener = nullptr;
    if (const binder_status_t read = AParcel_readStrongBinder(in, &listener); read != STATUS_OK) return read;
    if (listener == nullptr) return STATUS_UNEXPECTED_NULL;
    // The read gave this thread a strong reference; the list keeps it.
    const binder_status_t added = Subscribers::get().add(ndk::SpAIBinder(listener));
    if (added == STATUS_OK) {
        std::printf("subscriber added\n");
        std::fflush(stdout);
    }
    return added;
}

ndk::SpAIBinder makeNotifier() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            example::kNotifierDescriptor, [](void* args) { return args; }, [](void*) {}, onNotifierTransact);
    return ndk::SpAIBinder(clazz != nullptr ? AIBinder_new(clazz, nullptr) : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string instance = argc > 1 ? argv[1] : std::string(ExampleSched::descriptor) + "/default";
    auto service = ndk::SharedRefBase::make<ExampleSched>();
    if (AServiceManager_addService(service->asBinder().get(), instance.c_str()) != EX_NONE) {
        std::fprintf(stderr, "example_service: cannot register %s\n", instance.c_str());
        return 1;
    }
    const std::string notifierName = example::notifierInstance(instance);
    ndk::SpAIBinder notifier = makeNotifier();
    if (notifier.get() == nullptr || AServiceManager_addService(notifier.get(), notifierName.c_str()) != EX_NONE) {
        std::fprintf(stderr, "example_service: cannot register %s\n", notifierName.c_str());
        return 1;
    }
    std::printf("serving %s\n", instance.c_str());
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();
    return 0;
}
