// The peers of the bridge tests that the tool cannot play: a service that
// takes objects and calls them, and clients that pass their own objects and
// watch for death. Each runs as a child of the test binary (--role).
#include "support/role.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <hwsched/binder_service.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using hwsched::testing::readCommand;
using hwsched::testing::report;
using hwsched::testing::reportReady;

constexpr char kObjectsDescriptor[] = "hwsched.test.IObjects";
constexpr char kListenerDescriptor[] = "hwsched.test.IListener";

// The service's codes.
enum : transaction_code_t {
    kKeep = FIRST_CALL_TRANSACTION,  // keeps the listener it is given
    kEcho,                           // hands back the object it is given
    kCallNested,                     // calls the kept listener on the thread of this call
    kCallFromOwnThread,              // calls it from a thread of its own while this call waits
    kSame,                           // whether the two objects it is given are one
    kHold,                           // says "held" and never answers
    kLarge,                          // says "held", and once told "answer" answers 1 MiB less 8 KiB
    kChatter,  // says "held", then calls the kept listener on the thread of this call
               // again and again, never answering, until a call back fails
};
// The listener's one code: answers its int32 plus one.
constexpr transaction_code_t kListen = FIRST_CALL_TRANSACTION;

std::mutex gKeptMutex;
ndk::SpAIBinder gKept;

// kLarge waits for the command "answer".
std::mutex gAnswerMutex;
std::condition_variable gAnswer;
bool gAnswering = false;

binder_status_t callListener(AIBinder* listener, int32_t value, int32_t* answer) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(listener, &in);
    if (status == STATUS_OK) status = AParcel_writeInt32(in, value);
    AParcel* out = nullptr;
    if (status == STATUS_OK) status = AIBinder_transact(listener, kListen, &in, &out, 0);
    AParcel_delete(in);
    if (status == STATUS_OK) status = AParcel_readInt32(out, answer);
    AParcel_delete(out);
    return status;
}

binder_status_t serveObjects(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kKeep: {
            AIBinder* listener = nullptr;
            if (binder_status_t status = AParcel_readStrongBinder(in, &listener); status != STATUS_OK) {
                return status;
            }
            std::lock_guard<std::mutex> lock(gKeptMutex);
            gKept = ndk::SpAIBinder(listener);
            return STATUS_OK;
        }
        case kEcho: {
            AIBinder* object = nullptr;
            if (binder_status_t status = AParcel_readStrongBinder(in, &object); status != STATUS_OK) {
                return status;
            }
            ndk::SpAIBinder held(object);
            return AParcel_writeStrongBinder(out, held.get());
        }
        case kCallNested:
        case kCallFromOwnThread: {
            int32_t value = 0;
            if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) {
                return status;
            }
            ndk::SpAIBinder listener;
            {
                std::lock_guard<std::mutex> lock(gKeptMutex);
                listener = gKept;
            }
            if (listener.get() == nullptr) return STATUS_INVALID_OPERATION;
            int32_t answer = 0;
            binder_status_t status = STATUS_OK;
            if (code == kCallNested) {
                status = callListener(listener.get(), value, &answer);
            } else {
                std::thread([&] { status = callListener(listener.get(), value, &answer); }).join();
            }
            return status == STATUS_OK ? AParcel_writeInt32(out, answer) : status;
        }
        case kSame: {
            AIBinder* first = nullptr;
            AIBinder* second = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &first);
            if (status == STATUS_OK) status = AParcel_readStrongBinder(in, &second);
            ndk::SpAIBinder a(first), b(second);
            return status == STATUS_OK ? AParcel_writeBool(out, a.get() == b.get()) : status;
        }
        case kHold:
            report("held");
            for (;;) ::pause();
        case kChatter: {
            ndk::SpAIBinder listener;
            {
                std::lock_guard<std::mutex> lock(gKeptMutex);
                listener = gKept;
            }
            if (listener.get() == nullptr) return STATUS_INVALID_OPERATION;
            report("held");
            int32_t answer = 0;
            binder_status_t status = STATUS_OK;
            // Paced so that something comes back on the call far more often
            // than its deadline: only a bound on the whole call ends it.
            while ((status = callListener(listener.get(), 0, &answer)) == STATUS_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return status;
        }
        case kLarge: {
            std::unique_lock<std::mutex> lock(gAnswerMutex);
            report("held");
            gAnswer.wait(lock, [] { return gAnswering; });
            const std::string large((1 << 20) - 8192, 'x');
            return AParcel_writeString(out, large.data(), static_cast<int32_t>(large.size()));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t serveListener(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code != kListen) return STATUS_UNKNOWN_TRANSACTION;
    int32_t value = 0;
    binder_status_t status = AParcel_readInt32(in, &value);
    return status == STATUS_OK ? AParcel_writeInt32(out, value + 1) : status;
}

void* noData(void*) { return nullptr; }
void noDestroy(void*) {}

// A request to `target` with `fill`, its reply read by `read`: false when
// any step fails.
template <typename Fill, typename Read>
bool transact(AIBinder* target, transaction_code_t code, Fill fill, Read read) {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(target, &in) != STATUS_OK) return false;
    if (!fill(in)) {
        AParcel_delete(in);
        return false;
    }
    AParcel* out = nullptr;
    const binder_status_t status = AIBinder_transact(target, code, &in, &out, 0);
    const bool good = status == STATUS_OK && read(out);
    AParcel_delete(out);
    return good;
}

}  // namespace

// args: the instance to serve.
HWSCHED_TEST_ROLE(object_service) {
    AIBinder_Class* clazz = AIBinder_Class_define(kObjectsDescriptor, noData, noDestroy, serveObjects);
    ndk::SpAIBinder service(AIBinder_new(clazz, nullptr));
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    if (AServiceManager_addService(service.get(), args.at(0).c_str()) != EX_NONE) return 1;
    reportReady();
    while (std::optional<std::string> command = readCommand()) {
        if (*command != "answer") continue;
        std::lock_guard<std::mutex> lock(gAnswerMutex);
        gAnswering = true;
        gAnswer.notify_all();
    }
    return 0;
}

// args: the instance to call. Reports one line per check: the check's name
// and "ok", or what it saw instead.
HWSCHED_TEST_ROLE(object_client) {
    ABinderProcess_setThreadPoolMaxThreadCount(2);
    ABinderProcess_startThreadPool();
    AIBinder* found = nullptr;
    if (AHwschedService_get(args.at(0).c_str(), 5000, &found) != STATUS_OK) return 1;
    ndk::SpAIBinder service(found);
    AIBinder_Class* clazz = AIBinder_Class_define(kListenerDescriptor, noData, noDestroy, serveListener);
    ndk::SpAIBinder listener(AIBinder_new(clazz, nullptr));
    reportReady();

    AIBinder* echoed = nullptr;
    const bool echo = transact(
            service.get(), kEcho,
            [&](AParcel* in) { return AParcel_writeStrongBinder(in, listener.get()) == STATUS_OK; },
            [&](const AParcel* out) { return AParcel_readStrongBinder(out, &echoed) == STATUS_OK; });
    ndk::SpAIBinder echoed_held(echoed);
    report(std::string("echo ") + (echo && echoed == listener.get() ? "ok" : "another object"));

    bool same = false;
    const bool twice = transact(
            service.get(), kSame,
            [&](AParcel* in) {
                return AParcel_writeStrongBinder(in, listener.get()) == STATUS_OK &&
                       AParcel_writeStrongBinder(in, listener.get()) == STATUS_OK;
            },
            [&](const AParcel* out) { return AParcel_readBool(out, &same) == STATUS_OK; });
    report(std::string("twice ") + (twice && same ? "ok" : "two objects"));

    const bool kept = transact(
            service.get(), kKeep,
            [&](AParcel* in) { return AParcel_writeStrongBinder(in, listener.get()) == STATUS_OK; },
            [](const AParcel*) { return true; });
    for (auto [name, code] : {std::pair{"nested", kCallNested}, {"own-thread", kCallFromOwnThread}}) {
        int32_t answer = 0;
        const bool called = kept && transact(
                service.get(), code, [](AParcel* in) { return AParcel_writeInt32(in, 41) == STATUS_OK; },
                [&](const AParcel* out) { return AParcel_readInt32(out, &answer) == STATUS_OK; });
        report(std::string(name) + " " + (called && answer == 42 ? "ok" : "failed"));
    }
    return 0;
}

// args: the instance to call, and "hold", "large" or "chatter": makes one
// kHold, kLarge or kChatter call (this last after a kKeep of a listener of
// its own) and reports its status as "status N" (and for kLarge the size of
// the answer, "status 0 size N").
HWSCHED_TEST_ROLE(hold_client) {
    AIBinder* found = nullptr;
    if (AHwschedService_get(args.at(0).c_str(), 5000, &found) != STATUS_OK) return 1;
    ndk::SpAIBinder service(found);
    const std::string kind = args.size() > 1 ? args[1] : "hold";
    const bool large = kind == "large";
    ndk::SpAIBinder listener;
    if (kind == "chatter") {
        ABinderProcess_setThreadPoolMaxThreadCount(2);
        ABinderProcess_startThreadPool();
        AIBinder_Class* clazz =
                AIBinder_Class_define(kListenerDescriptor, noData, noDestroy, serveListener);
        listener = ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
        if (!transact(
                    service.get(), kKeep,
                    [&](AParcel* in) {
                        return AParcel_writeStrongBinder(in, listener.get()) == STATUS_OK;
                    },
                    [](const AParcel*) { return true; })) {
            return 1;
        }
    }
    reportReady();
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(service.get(), &in);
    AParcel* out = nullptr;
    if (status == STATUS_OK) {
        const transaction_code_t code = large ? kLarge : kind == "chatter" ? kChatter : kHold;
        status = AIBinder_transact(service.get(), code, &in, &out, 0);
    }
    std::string text;
    if (status == STATUS_OK && large) {
        status = AParcel_readString(out, &text, [](void* data, int32_t length, char** buffer) {
            auto* into = static_cast<std::string*>(data);
            if (length < 0) return false;
            into->resize(static_cast<size_t>(length));
            *buffer = into->data();
            return true;
        });
    }
    AParcel_delete(out);
    report("status " + std::to_string(status) +
           (large && status == STATUS_OK ? " size " + std::to_string(text.size() - 1) : ""));
    return 0;
}

namespace {
std::atomic<int> gDeaths{0};
void onDied(void*) {
    gDeaths.fetch_add(1);
    report("died");
}
}  // namespace

// args: the instance to watch. Reports "died" on each death notice; answers
// "count" with the number of notices so far.
HWSCHED_TEST_ROLE(death_watcher) {
    AIBinder* found = nullptr;
    if (AHwschedService_get(args.at(0).c_str(), 5000, &found) != STATUS_OK) return 1;
    ndk::SpAIBinder service(found);
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(onDied);
    if (AIBinder_linkToDeath(service.get(), recipient, nullptr) != STATUS_OK) return 1;
    reportReady();
    while (std::optional<std::string> command = readCommand()) {
        if (*command == "count") report("count " + std::to_string(gDeaths.load()));
    }
    return 0;
}
