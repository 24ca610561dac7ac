/*
 * Serves the echo objects' transactions and, for several codes, makes further binder calls from
 * inside the handler, so that callbacks, nesting and ordering can be watched from other processes.
 * A request enters onTransact, which reads its arguments in the order they were written and writes
 * the reply in the order the caller reads it. callEcho is the client half of kEcho and is also
 * used by the handlers that call back. Objects carry no state of their own: records, the
 * rendezvous count and the held binder are shared by all echo objects of the process under
 * g_mutex. Outgoing calls are made with that mutex released.
 */
#include "echo_service.h"

#include <android/binder_ibinder.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/role.h"

namespace hwsched::runtime::testing {
namespace {

// Never destroyed: a runtime thread may count a destroy while the process
// exits.
hwsched::testing::Counter& g_destroyed = *new hwsched::testing::Counter();

// State of the process's echo objects (one per test process is enough).
std::mutex g_mutex;
// Shared by waiters with different conditions (a record count, a rendezvous size), so wakers use
// notify_all and each waiter checks its own predicate.
std::condition_variable g_changed;
// Sender to the last sequence number received from it; guarded by g_mutex.
std::map<int32_t, int32_t> g_last_sequence;
int32_t g_records = 0;
int32_t g_recording = 0;  // kRecord calls running now
// Latches: once false it stays false for the life of the process.
bool g_in_order = true;
int32_t g_inside = 0;  // kRendezvous calls running now
// A single slot guarded by g_mutex: a later kHold replaces the binder kept before.
ndk::SpAIBinder g_held;

// Reads a string through the parcel's allocator callback, which sizes the std::string and hands
// out its storage. A null string has a negative length and is refused, so the read fails.
bool readString(const AParcel* in, std::string* out) {
    return AParcel_readString(
                   in, out,
                   [](void* data, int32_t length, char** buffer) {
                       if (length <= 0) return false;
                       auto* s = static_cast<std::string*>(data);
                       // The length includes the terminating NUL. "echo" arrives as 5, the string
                       // is sized to 4, and the fifth byte lands on the string's own terminator.
                       // An empty string arrives as 1 and gives size 0.
                       s->resize(static_cast<size_t>(length - 1));
                       *buffer = s->data();
                       return true;
                   }) == STATUS_OK;
}

binder_status_t onTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    switch (code) {
        case kEcho: {
            int32_t n = 0;
            std::string text;
            if (AParcel_readInt32(in, &n) != STATUS_OK || !readString(in, &text)) {
                return STATUS_BAD_VALUE;
            }
            binder_status_t status = AParcel_writeInt32(out, n + 1);
            if (status != STATUS_OK) return status;
            return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
        }
        case kWhoCalls: {
            binder_status_t status =
                    AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
        }
        case kRecord: {
            int32_t sender = 0, sequence = 0;
            if (AParcel_readInt32(in, &sender) != STATUS_OK ||
                AParcel_readInt32(in, &sequence) != STATUS_OK) {
                return STATUS_BAD_VALUE;
            }
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                // One-way calls to one object never overlap.
                if (++g_recording > 1) g_in_order = false;
                auto [last, fresh] = g_last_sequence.try_emplace(sender, sequence);
                if (!fresh) {
                    // A sender's first number is accepted whatever it is; after that each must be
                    // larger. 1, 2, 5 keeps the order, while 1, 2, 2 breaks it, as a repeat counts
                    // as out of order.
                    if (sequence <= last->second) g_in_order = false;
                    last->second = sequence;
                }
            }
            // Give an overlapping call the chance to show itself.
            std::this_thread::yield();
            std::lock_guard<std::mutex> lock(g_mutex);
            --g_recording;
            ++g_records;
            g_changed.notify_all();
            return STATUS_OK;
        }
        case kRecordsAfter:
        case kRecords: {
            // kRecords leaves this at 0, so the wait below is satisfied at once and only
            // kRecordsAfter can block.
            int32_t expected = 0;
            if (code == kRecordsAfter && AParcel_readInt32(in, &expected) != STATUS_OK) {
                return STATUS_BAD_VALUE;
            }
            std::unique_lock<std::mutex> lock(g_mutex);
            // The result of the wait is not an error: after a timeout the reply carries the count
            // reached so far, and the caller compares it.
            g_changed.wait_for(lock, hwsched::testing::kDefaultWait,
                               [&] { return g_records >= expected; });
            binder_status_t status = AParcel_writeInt32(out, g_records);
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, g_in_order ? 1 : 0);
        }
        case kCallBack: {
            AIBinder* callback = nullptr;
            int32_t n = 0;
            binder_status_t status = AParcel_readStrongBinder(in, &callback);
            if (status != STATUS_OK) return status;
            // The read hands over a strong reference; this owner releases it on every return path,
            // after the callback has been called.
            ndk::SpAIBinder held(callback);
            if (AParcel_readInt32(in, &n) != STATUS_OK) return STATUS_BAD_VALUE;
            const int32_t answer = callEcho(callback, n, &status);
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, answer);
        }
        case kHold: {
            AIBinder* binder = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &binder);
            if (status != STATUS_OK) return status;
            std::lock_guard<std::mutex> lock(g_mutex);
            g_held = ndk::SpAIBinder(binder);
            return STATUS_OK;
        }
        case kDrop: {
            // Declared before the lock so that it is destroyed after the unlock: the last
            // reference is then released without g_mutex held.
            ndk::SpAIBinder dropped;
            std::lock_guard<std::mutex> lock(g_mutex);
            dropped = std::move(g_held);
            return STATUS_OK;
        }
        case kCallHeld:
        case kCallHeldFromOwnThread: {
            int32_t n = 0;
            if (AParcel_readInt32(in, &n) != STATUS_OK) return STATUS_BAD_VALUE;
            ndk::SpAIBinder held;
            {
                // Take a reference under the lock and call without it. The copy keeps the object
                // alive if a kDrop comes during the call, and other transactions that need g_mutex
                // are not held up by it.
                std::lock_guard<std::mutex> lock(g_mutex);
                held = g_held;
            }
            binder_status_t status = STATUS_OK;
            int32_t answer = 0;
            if (code == kCallHeld) {
                answer = callEcho(held.get(), n, &status);
            } else {
                // A new thread has no incoming transaction, so its call is not nested in the one
                // served here. The join comes before answer and status are read and keeps the
                // captured locals alive for the thread.
                std::thread([&] { answer = callEcho(held.get(), n, &status); }).join();
            }
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, answer);
        }
        case kRecordToHeld: {
            int32_t n = 0;
            if (AParcel_readInt32(in, &n) != STATUS_OK) return STATUS_BAD_VALUE;
            ndk::SpAIBinder held;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                held = g_held;
            }
            ndk::ScopedAParcel none;
            // One-way, so STATUS_OK tells only that the call was sent, not that the record was
            // made. The sender is always 0, which puts all numbers sent this way in one sequence.
            const binder_status_t status = call(
                    held.get(), kRecord,
                    [&](AParcel* request) {
                        binder_status_t s = AParcel_writeInt32(request, 0);
                        return s != STATUS_OK ? s : AParcel_writeInt32(request, n);
                    },
                    &none, FLAG_ONEWAY);
            return status != STATUS_OK ? status : AParcel_writeInt32(out, 1);
        }
        case kPassBack: {
            AIBinder* binder = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &binder);
            if (status != STATUS_OK) return status;
            ndk::SpAIBinder held(binder);
            return AParcel_writeStrongBinder(out, binder);
        }
        case kMakeObject: {
            // This reference ends with the return; from then on the object lives through the reply
            // parcel and whoever receives it.
            ndk::SpAIBinder object = makeEcho();
            return AParcel_writeStrongBinder(out, object.get());
        }
        case kBlock:
            hwsched::testing::report("blocked");
            // pause returns after a handled signal, hence the loop. It never ends, so control
            // cannot fall into the next case.
            for (;;) ::pause();
        case kRecurse: {
            AIBinder* other = nullptr;
            int32_t n = 0;
            binder_status_t status = AParcel_readStrongBinder(in, &other);
            if (status != STATUS_OK) return status;
            ndk::SpAIBinder held(other);
            if (AParcel_readInt32(in, &n) != STATUS_OK) return STATUS_BAD_VALUE;
            if (n == 0) return AParcel_writeInt32(out, 0);
            ndk::ScopedAParcel reply;
            // Passing self lets the other side call back here, so the two objects alternate. With
            // n = 2, other gets 1 and calls this object with 0; the answers on the way out are 0,
            // 1 and 2. A failure at any depth is returned by every level above it.
            status = call(
                    other, kRecurse,
                    [&](AParcel* request) {
                        binder_status_t s = AParcel_writeStrongBinder(request, self);
                        return s != STATUS_OK ? s : AParcel_writeInt32(request, n - 1);
                    },
                    &reply);
            int32_t answer = 0;
            if (status == STATUS_OK) status = AParcel_readInt32(reply.get(), &answer);
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, answer + 1);
        }
        case kBounce: {
            AIBinder* callback = nullptr;
            std::string text;
            binder_status_t status = AParcel_readStrongBinder(in, &callback);
            if (status != STATUS_OK) return status;
            ndk::SpAIBinder held(callback);
            if (!readString(in, &text)) return STATUS_BAD_VALUE;
            (void)callEcho(callback, 0, &status, &text);
            if (status != STATUS_OK) return status;
            status = AParcel_writeStrongBinder(out, callback);
            if (status != STATUS_OK) return status;
            return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
        }
        case kRendezvous: {
            int32_t n = 0;
            if (AParcel_readInt32(in, &n) != STATUS_OK) return STATUS_BAD_VALUE;
            std::unique_lock<std::mutex> lock(g_mutex);
            ++g_inside;
            // Wakes the callers already waiting, since this arrival may complete their number. The
            // wait below releases g_mutex, which lets further callers in.
            g_changed.notify_all();
            const bool met = g_changed.wait_for(lock, hwsched::testing::kDefaultWait,
                                                [&] { return g_inside >= n; });
            return AParcel_writeInt32(out, met ? 1 : 0);
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t onDump(AIBinder*, int fd, const char** args, uint32_t count) {
    std::string text = "echo dump";
    // Arguments "a" and "b" give the line "echo dump a b".
    for (uint32_t i = 0; i < count; ++i) text += std::string(" ") + args[i];
    text += "\n";
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                   ? STATUS_OK
                   : -errno;
}

}  // namespace

const AIBinder_Class* echoClass() {
    // Initialised once even when several threads come first together. The dump handler is set
    // inside the initialiser, so no caller sees the class without it.
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* defined = AIBinder_Class_define(
                "hwsched.test.IEcho", [](void*) -> void* { return nullptr; },
                [](void*) { g_destroyed.arrive(); }, onTransact);
        AIBinder_Class_setOnDump(defined, onDump);
        return defined;
    }();
    return clazz;
}

ndk::SpAIBinder makeEcho() { return ndk::SpAIBinder(AIBinder_new(echoClass(), nullptr)); }

hwsched::testing::Counter& destroyed() { return g_destroyed; }

// text is both input and output: its content is sent and then replaced by the echoed string. When
// null, "echo" is sent and the returned string is left unread.
int32_t callEcho(AIBinder* binder, int32_t n, binder_status_t* status, std::string* text) {
    ndk::ScopedAParcel reply;
    const std::string sent = text != nullptr ? *text : std::string("echo");
    *status = call(
            binder, kEcho,
            [&](AParcel* in) {
                binder_status_t s = AParcel_writeInt32(in, n);
                if (s != STATUS_OK) return s;
                return AParcel_writeString(in, sent.data(), static_cast<int32_t>(sent.size()));
            },
            &reply);
    // Callers have to check *status, because 0 is also the genuine answer to n = -1.
    if (*status != STATUS_OK) return 0;
    int32_t answer = 0;
    *status = AParcel_readInt32(reply.get(), &answer);
    if (*status == STATUS_OK && text != nullptr && !readString(reply.get(), text)) {
        *status = STATUS_BAD_VALUE;
    }
    return answer;
}

}  // namespace hwsched::runtime::testing
