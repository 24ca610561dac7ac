// One-way back-pressure across processes: while a service's one-way
// handler is held, a sender's burst fills that peer's queue up to its bound
// and no further; the service stops reading the sender, which then blocks in
// its send. Released, every message runs, in order, none lost.
//
// The service reads its runtime's own queue counters (this binary links the
// platform's internals), so the test waits on the queue's state itself.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "runtime/limits.h"
#include "runtime/runtime.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;

constexpr const char* kGatedInstance = "hwsched.test.IGated/default";

enum GatedCode : transaction_code_t {
    // one-way (int32 sequence, byte[] padding): the first one waits until
    // kOpen; each checks that it follows the one before and runs alone
    kGatedRecord = FIRST_CALL_TRANSACTION,
    // () -> Pressure, as the fields are declared
    kPressure,
    // () -> opens the gate for good
    kOpen,
    // (int32 n) -> waits (bounded) until n kGatedRecord ran, then kPressure
    kPressureAfter,
    // one-way (byte[] padding): as kGatedRecord, for senders that run side
    // by side (so no order), and notes the most the runtime held in total
    kGatedTally,
};

// What the service answers about itself.
struct Pressure {
    int64_t queued = 0;
    int64_t queued_bytes = 0;
    int64_t most_queued = 0;
    int64_t most_queued_bytes = 0;
    int64_t paused = 0;
    int64_t records = 0;
    int64_t in_order = 0;  // 1 while every record followed the one before, alone
    int64_t most_total_bytes = 0;  // the most queued in total that a tally saw
};

// The gated service's state.
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_open = false;
int32_t g_records = 0;
int32_t g_running = 0;
bool g_in_order = true;
size_t g_most_total_bytes = 0;

binder_status_t writePressure(AParcel* out) {
    const Runtime::OneWayPressure runtime = Runtime::get().oneWayPressure();
    int32_t records = 0;
    bool in_order = false;
    size_t most_total_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        records = g_records;
        in_order = g_in_order;
        most_total_bytes = std::max(g_most_total_bytes, runtime.queued_bytes);
    }
    for (int64_t value : {int64_t{runtime.queued}, static_cast<int64_t>(runtime.queued_bytes),
                          int64_t{runtime.most_queued}, static_cast<int64_t>(runtime.most_queued_bytes),
                          static_cast<int64_t>(runtime.paused), int64_t{records},
                          int64_t{in_order ? 1 : 0}, static_cast<int64_t>(most_total_bytes)}) {
        if (const binder_status_t status = AParcel_writeInt64(out, value); status != STATUS_OK) {
            return status;
        }
    }
    return STATUS_OK;
}

binder_status_t onGatedTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kGatedRecord: {
            int32_t sequence = 0;
            if (AParcel_readInt32(in, &sequence) != STATUS_OK) return STATUS_BAD_VALUE;
            std::unique_lock<std::mutex> lock(g_mutex);
            if (++g_running > 1 || sequence != g_records) g_in_order = false;
            // Bounded, so that a lost kOpen fails the test instead of hanging it.
            g_changed.wait_for(lock, hwsched::testing::kDefaultWait * 3, [] { return g_open; });
            --g_running;
            ++g_records;
            g_changed.notify_all();
            return STATUS_OK;
        }
        case kGatedTally: {
            // What is queued besides this one, at each job: the total while
            // the drain refills the queues.
            const size_t total = Runtime::get().oneWayPressure().queued_bytes;
            std::unique_lock<std::mutex> lock(g_mutex);
            g_most_total_bytes = std::max(g_most_total_bytes, total);
            g_changed.wait_for(lock, hwsched::testing::kDefaultWait * 3, [] { return g_open; });
            ++g_records;
            g_changed.notify_all();
            return STATUS_OK;
        }
        case kPressureAfter: {
            int32_t expected = 0;
            if (AParcel_readInt32(in, &expected) != STATUS_OK) return STATUS_BAD_VALUE;
            std::unique_lock<std::mutex> lock(g_mutex);
            g_changed.wait_for(lock, hwsched::testing::kDefaultWait, [&] { return g_records >= expected; });
        }
            [[fallthrough]];
        case kPressure:
            return writePressure(out);
        case kOpen: {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_open = true;
            g_changed.notify_all();
            return STATUS_OK;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

const AIBinder_Class* gatedClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.test.IGated", [](void*) -> void* { return nullptr; }, [](void*) {}, onGatedTransact);
    return clazz;
}

// Serves one gated object until the parent goes. Three pool threads: one
// held in the gated handler, the others for the test's questions. An
// argument lowers the total bound on queued one-way bytes to that many.
HWSCHED_TEST_ROLE(gated_service) {
    if (!args.empty()) Runtime::get().setQueuedOneWayBytesBoundForTesting(std::stoul(args[0]));
    ABinderProcess_setThreadPoolMaxThreadCount(3);
    ndk::SpAIBinder gated(AIBinder_new(gatedClass(), nullptr));
    if (AServiceManager_addService(gated.get(), kGatedInstance) != EX_NONE) return 2;
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

// A process of its own, so a peer of its own: sends args[0] tallies of
// args[1] bytes each to the gated object, then reports "sent" and waits.
HWSCHED_TEST_ROLE(tally_sender) {
    if (args.size() != 2) return 2;
    const int messages = std::stoi(args[0]);
    const std::vector<int8_t> padding(std::stoul(args[1]), 0x5a);
    ndk::SpAIBinder gated(AServiceManager_checkService(kGatedInstance));
    if (gated.get() == nullptr) return 3;
    hwsched::testing::reportReady();
    for (int i = 0; i < messages; ++i) {
        ndk::ScopedAParcel unused;
        if (call(
                    gated.get(), kGatedTally,
                    [&](AParcel* in) {
                        return AParcel_writeByteArray(in, padding.data(), static_cast<int32_t>(padding.size()));
                    },
                    &unused, FLAG_ONEWAY) != STATUS_OK) {
            return 4;
        }
    }
    hwsched::testing::report("sent");
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

std::optional<Pressure> askPressure(AIBinder* gated, transaction_code_t code = kPressure, int32_t after = 0) {
    ndk::ScopedAParcel reply;
    if (call(gated, code, [&](AParcel* in) { return code == kPressureAfter ? AParcel_writeInt32(in, after) : STATUS_OK; },
             &reply) != STATUS_OK) {
        return std::nullopt;
    }
    Pressure p;
    for (int64_t* field : {&p.queued, &p.queued_bytes, &p.most_queued, &p.most_queued_bytes, &p.paused, &p.records,
                           &p.in_order, &p.most_total_bytes}) {
        if (AParcel_readInt64(reply.get(), field) != STATUS_OK) return std::nullopt;
    }
    return p;
}

class OneWayBackPressure : public MultiProcessTest {};

TEST_F(OneWayBackPressure, FullQueueStopsTheSenderWithinItsBoundAndReleasedNothingIsLost) {
    struct Case {
        const char* bound;
        int32_t padding;   // bytes each message carries besides its sequence
        int32_t messages;  // far more than the bound, the service's receive
                           // room and the socket's buffers together hold
    };
    // The count bound: 256 messages of 1 KiB; the byte bound: 8 MiB in 256
    // KiB messages, about 32 of them. Either way the sender has many times
    // what a few hundred KiB of socket and receive buffers take beyond it.
    const Case cases[] = {
            {"count", 1024, 4 * static_cast<int32_t>(kMaxQueuedOneWayPerPeer) + 1000},
            {"bytes", 256 * 1024, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        ChildProcess* service = spawnReady("gated_service");
        ASSERT_TRUE(service);
        ndk::SpAIBinder gated(AServiceManager_checkService(kGatedInstance));
        ASSERT_NE(gated.get(), nullptr);

        const std::vector<int8_t> padding(static_cast<size_t>(c.padding), 0x5a);
        std::atomic<int32_t> accepted{0};
        std::atomic<binder_status_t> failure{STATUS_OK};
        hwsched::testing::Event finished;
        std::thread sender([&] {
            for (int32_t sequence = 0; sequence < c.messages; ++sequence) {
                ndk::ScopedAParcel unused;
                const binder_status_t status = call(
                        gated.get(), kGatedRecord,
                        [&](AParcel* in) {
                            const binder_status_t s = AParcel_writeInt32(in, sequence);
                            return s != STATUS_OK ? s : AParcel_writeByteArray(in, padding.data(), c.padding);
                        },
                        &unused, FLAG_ONEWAY);
                if (status != STATUS_OK) {
                    failure = status;
                    break;
                }
                accepted.fetch_add(1);
            }
            finished.notify();
        });

        // The service stops reading the sender once the queue is full. It
        // has no event to wait for from outside: ask, a little apart, until
        // it has paused or the bound passes.
        std::optional<Pressure> full;
        const auto deadline = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
        for (;;) {
            full = askPressure(gated.get());
            if (!full || full->paused > 0 || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        bool released = false;
        if (full && full->paused > 0) {
            // At the bound, not past it; and two-way calls from the paused
            // peer (the questions above) still get through.
            const size_t message_bytes = static_cast<size_t>(c.padding) + 64;
            EXPECT_LE(full->queued, int64_t{kMaxQueuedOneWayPerPeer});
            EXPECT_LE(full->most_queued, int64_t{kMaxQueuedOneWayPerPeer});
            // The byte bound is checked before a frame is read: one more
            // message may take the queue past it.
            EXPECT_LE(full->most_queued_bytes, static_cast<int64_t>(kMaxQueuedOneWayBytesPerPeer + message_bytes));
            EXPECT_TRUE(full->queued >= int64_t{kMaxQueuedOneWayPerPeer} ||
                        full->queued_bytes >= static_cast<int64_t>(kMaxQueuedOneWayBytesPerPeer));
            EXPECT_EQ(full->records, 0);
            EXPECT_FALSE(finished.notified()) << accepted.load() << " of " << c.messages << " sent";
            EXPECT_LT(accepted.load(), c.messages);

            ndk::ScopedAParcel unused;
            released = call(gated.get(), kOpen, [](AParcel*) { return STATUS_OK; }, &unused) == STATUS_OK;
        } else {
            ADD_FAILURE() << "the service never paused the sender: "
                          << (full ? std::to_string(full->queued) + " queued" : "no answer");
        }
        if (!released || !finished.waitFor(hwsched::testing::kDefaultWait * 3)) {
            // Frees a sender stuck in its send before the join.
            ADD_FAILURE() << "the sender did not finish after the release";
            (void)service->kill(SIGKILL);
            sender.join();
            continue;
        }
        sender.join();
        EXPECT_EQ(failure.load(), STATUS_OK);
        ASSERT_EQ(accepted.load(), c.messages);

        const std::optional<Pressure> done = askPressure(gated.get(), kPressureAfter, c.messages);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->records, c.messages);
        EXPECT_EQ(done->in_order, 1);
        // The drain refilled the queue many times; never past its bound.
        EXPECT_LE(done->most_queued, int64_t{kMaxQueuedOneWayPerPeer});
        // The next case registers the name again.
        service->closeCommands();
        ASSERT_TRUE(service->waitExit());
    }
}

// Several processes flood one-ways, none past its own bounds, together far
// past the total: each is paused once it has some queued and the total is
// at its bound, the total stays there, and released, all resume and every
// message runs.
TEST_F(OneWayBackPressure, TotalBoundPausesEveryPeerWithSomethingQueuedAndAllResume) {
    constexpr size_t kTotalBound = 1u << 20;
    constexpr int kSenders = 4;
    constexpr int kMessages = 48;                // 3 MiB a sender: below its own bounds
    constexpr size_t kPadding = 64 * 1024;
    constexpr size_t kMessageBytes = kPadding + 64;  // with its length and the parcel's head
    static_assert(kMessages < static_cast<int>(kMaxQueuedOneWayPerPeer) &&
                  kMessages * kPadding < kMaxQueuedOneWayBytesPerPeer);
    ChildProcess* service = spawnReady("gated_service", {std::to_string(kTotalBound)});
    ASSERT_TRUE(service);
    ndk::SpAIBinder gated(AServiceManager_checkService(kGatedInstance));
    ASSERT_NE(gated.get(), nullptr);
    std::vector<ChildProcess*> senders;
    for (int i = 0; i < kSenders; ++i) {
        ChildProcess* sender = spawnReady("tally_sender", {std::to_string(kMessages), std::to_string(kPadding)});
        ASSERT_TRUE(sender);
        senders.push_back(sender);
    }

    // Every sender paused (the test's own questions, with nothing queued,
    // still get through); ask a little apart until then or the bound passes.
    std::optional<Pressure> full;
    const auto deadline = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
    for (;;) {
        full = askPressure(gated.get());
        if (!full || full->paused >= kSenders || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(full->paused, kSenders);
    EXPECT_EQ(full->records, 0);
    // The bound is checked before a frame is read, and a peer with nothing
    // queued is read past it: at most one message each beyond it.
    const int64_t most = static_cast<int64_t>(kTotalBound + kSenders * kMessageBytes);
    EXPECT_GE(full->queued_bytes, static_cast<int64_t>(kTotalBound));
    EXPECT_LE(full->queued_bytes, most);
    for (ChildProcess* sender : senders) EXPECT_FALSE(sender->readLine(std::chrono::milliseconds(0)));

    ndk::ScopedAParcel unused;
    ASSERT_EQ(call(gated.get(), kOpen, [](AParcel*) { return STATUS_OK; }, &unused), STATUS_OK);
    for (ChildProcess* sender : senders) {
        const std::optional<std::string> line = sender->readLine(hwsched::testing::kDefaultWait * 3);
        EXPECT_EQ(line.value_or("(nothing)"), "sent");
    }
    std::optional<Pressure> done = askPressure(gated.get(), kPressureAfter, kSenders * kMessages);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->records, kSenders * kMessages);
    // The last jobs leave their queues (and resume their peers) just after
    // they are counted.
    const auto settled = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
    while (done && (done->queued != 0 || done->paused != 0) && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = askPressure(gated.get());
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->queued, 0);
    EXPECT_EQ(done->queued_bytes, 0);
    EXPECT_EQ(done->paused, 0);
    // While the drain ran and the senders resumed, the total stayed as bounded.
    EXPECT_LE(done->most_total_bytes, most);
}

}  // namespace
}  // namespace hwsched::runtime::testing
