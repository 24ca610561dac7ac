// References passed on: a process hands a third process the proxy it holds
// to another process's object. Every process here is a real one; the test
// process drives them (and holds proxies of its own).
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "parcel/parcel.h"
#include "raw_peer.h"
#include "runtime/peers/identity.h"
#include "runtime/runtime.h"
#include "support/multiprocess.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;
using runtime::wire::ObjectKind;

constexpr const char* kA = "hwsched.test.IRefs/a";
constexpr const char* kB = "hwsched.test.IRefs/b";
constexpr const char* kC = "hwsched.test.IRefs/c";

enum Code : transaction_code_t {
    kMake = FIRST_CALL_TRANSACTION,  // () -> binder: a new object, kept as "made"
    kHold,                           // (binder) -> int32 status of reading it; kept as "held"
    kDrop,                           // () -> forgets held, made and the kept peer
    kWho,                            // () -> int32 pid of the caller
    kAskHeld,                        // () -> int32 held's kWho answer, or the failing status
    kSameAsHeld,  // (binder) -> int32 1 when it is held, 0 when not, or the read's status
    kIsMade,      // (binder) -> int32 1 when it is the made object and local, else 0
    // (binder to, int32 code, int32 mode) -> int32 to's answer to code(held).
    // A null `to` means the peer kept from an earlier kGiveHeld.
    kGiveHeld,
    kCounts,    // () -> int32 references peers hold, int32 tickets, int32 destroyed
    kLinkHeld,  // () -> int32 status of linking a death recipient to held
    kDeaths,    // () -> int32 deaths the recipient saw
    kNonce,     // () -> int64 the process's nonce
    kEchoBack,  // (binder) -> binder
    kHolds,     // () -> int32 kHold calls finished, whether their read worked or not
    kPassOn,    // (binder) -> int32 the kept peer's answer to kHold(binder)
    // () -> int32 ticket notices, exchanges, spent tickets seen as owner, redemptions parked now
    kPassOnCounts,
    kHoldControlReads,  // (null, int32 hold) -> holds or frees the reading of control connections
    kBlockOneWay,       // one-way: waits until kUnblock (bounded)
    kUnblock,           // () -> int32 0: every kBlockOneWay goes on, now and later
    kFlood,             // (binder to, int32 code, int32 n) -> int32 one-way calls of code sent
    kDieGivingHeld,     // () -> gives held to the kept peer with a one-way kHold, then dies
};

// How kGiveHeld sends: a two-way call, or a one-way call after which the
// giver lets go of held, dies at once, or keeps it.
enum Mode : int32_t { kTwoWay = 0, kOneWayThenDrop = 1, kOneWayThenDie = 2, kOneWay = 3 };

// ---------------------------------------------------------------------------
// The service every process runs

std::mutex g_mutex;
ndk::SpAIBinder g_made, g_held, g_peer;
std::atomic<int32_t> g_destroyed{0};
std::atomic<int32_t> g_deaths{0};
std::atomic<int32_t> g_holds{0};
std::mutex g_block_mutex;
std::condition_variable g_unblocked_cv;
bool g_unblocked = false;

const AIBinder_Class* refsClass();

ndk::SpAIBinder makeRefs() {
    return ndk::SpAIBinder(AIBinder_new(refsClass(), nullptr));
}

ndk::SpAIBinder readBinder(const AParcel* in, binder_status_t* status) {
    AIBinder* binder = nullptr;
    *status = AParcel_readStrongBinder(in, &binder);
    return ndk::SpAIBinder(binder);
}

ndk::SpAIBinder held() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_held;
}

// One call with (binder argument, int32s...) in, the reply in *reply. Every
// code takes a binder first; those that need none ignore it.
binder_status_t transactWith(AIBinder* binder, transaction_code_t code, AIBinder* argument,
                             const std::vector<int32_t>& ints, ndk::ScopedAParcel* reply,
                             binder_flags_t flags = 0) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    status = AParcel_writeStrongBinder(in, argument);
    for (int32_t value : ints) {
        if (status == STATUS_OK) status = AParcel_writeInt32(in, value);
    }
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, code, &in, &out, flags);
    reply->set(out);
    return status;
}

// A call answered by an int32: the answer, or the failing status (0 for a
// one-way call sent).
int32_t ask(AIBinder* binder, transaction_code_t code, AIBinder* argument = nullptr,
            const std::vector<int32_t>& ints = {}, binder_flags_t flags = 0) {
    ndk::ScopedAParcel reply;
    binder_status_t status = transactWith(binder, code, argument, ints, &reply, flags);
    int32_t answer = 0;
    if (status == STATUS_OK && (flags & FLAG_ONEWAY) == 0) {
        status = AParcel_readInt32(reply.get(), &answer);
    }
    return status == STATUS_OK ? answer : status;
}

binder_status_t onTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    binder_status_t status = STATUS_OK;
    switch (code) {
        case kMake: {
            ndk::SpAIBinder made = makeRefs();
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_made = made;
            }
            return AParcel_writeStrongBinder(out, made.get());
        }
        case kHold: {
            ndk::SpAIBinder binder = readBinder(in, &status);
            if (status == STATUS_OK) {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_held = binder;
            }
            ++g_holds;
            return AParcel_writeInt32(out, status);
        }
        case kDrop: {
            ndk::SpAIBinder made, kept, peer;
            std::lock_guard<std::mutex> lock(g_mutex);
            made = std::move(g_made);
            kept = std::move(g_held);
            peer = std::move(g_peer);
            return STATUS_OK;
        }
        case kWho:
            return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
        case kAskHeld: {
            ndk::SpAIBinder binder = held();
            if (binder.get() == nullptr) return AParcel_writeInt32(out, STATUS_UNEXPECTED_NULL);
            return AParcel_writeInt32(out, ask(binder.get(), kWho));
        }
        case kSameAsHeld:
        case kIsMade: {
            ndk::SpAIBinder binder = readBinder(in, &status);
            if (status != STATUS_OK) return AParcel_writeInt32(out, status);
            std::lock_guard<std::mutex> lock(g_mutex);
            const bool same = code == kSameAsHeld ? binder.get() == g_held.get()
                                                  : binder.get() == g_made.get() &&
                                                            !AIBinder_isRemote(binder.get());
            return AParcel_writeInt32(out, same ? 1 : 0);
        }
        case kGiveHeld: {
            ndk::SpAIBinder to = readBinder(in, &status);
            int32_t give_code = 0, mode = 0;
            if (status != STATUS_OK || AParcel_readInt32(in, &give_code) != STATUS_OK ||
                AParcel_readInt32(in, &mode) != STATUS_OK) {
                return STATUS_BAD_VALUE;
            }
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                if (to.get() != nullptr) g_peer = to;
                to = g_peer;
            }
            if (to.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            const int32_t answer = ask(to.get(), static_cast<transaction_code_t>(give_code),
                                       held().get(), {}, mode == kTwoWay ? 0 : FLAG_ONEWAY);
            if (mode == kOneWayThenDrop) {
                ndk::SpAIBinder dropped;
                std::lock_guard<std::mutex> lock(g_mutex);
                dropped = std::move(g_held);
            }
            if (mode == kOneWayThenDie) ::raise(SIGKILL);
            return AParcel_writeInt32(out, answer);
        }
        case kCounts: {
            runtime::Runtime& runtime = runtime::Runtime::get();
            status = AParcel_writeInt32(out, static_cast<int32_t>(runtime.exports().references()));
            if (status == STATUS_OK) {
                status = AParcel_writeInt32(out, static_cast<int32_t>(runtime.tickets().size()));
            }
            return status == STATUS_OK ? AParcel_writeInt32(out, g_destroyed.load()) : status;
        }
        case kLinkHeld: {
            static AIBinder_DeathRecipient* recipient =
                    AIBinder_DeathRecipient_new([](void*) { ++g_deaths; });
            ndk::SpAIBinder binder = held();
            return AParcel_writeInt32(out, AIBinder_linkToDeath(binder.get(), recipient, nullptr));
        }
        case kDeaths:
            return AParcel_writeInt32(out, g_deaths.load());
        case kHolds:
            return AParcel_writeInt32(out, g_holds.load());
        case kPassOn: {
            ndk::SpAIBinder binder = readBinder(in, &status);
            if (status != STATUS_OK) return status;
            ndk::SpAIBinder peer;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                peer = g_peer;
            }
            if (peer.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            return AParcel_writeInt32(out, ask(peer.get(), kHold, binder.get()));
        }
        case kPassOnCounts: {
            const runtime::Runtime::PassOnCounts counts = runtime::Runtime::get().passOnCounts();
            for (uint64_t count : {counts.notices, counts.exchanges, counts.spent,
                                   static_cast<uint64_t>(counts.parked)}) {
                if (status == STATUS_OK)
                    status = AParcel_writeInt32(out, static_cast<int32_t>(count));
            }
            return status;
        }
        case kHoldControlReads: {
            ndk::SpAIBinder none = readBinder(in, &status);
            int32_t hold = 0;
            if (status != STATUS_OK || AParcel_readInt32(in, &hold) != STATUS_OK) {
                return STATUS_BAD_VALUE;
            }
            runtime::Runtime::get().holdControlReadsForTesting(hold != 0);
            return AParcel_writeInt32(out, STATUS_OK);
        }
        case kBlockOneWay: {
            std::unique_lock<std::mutex> lock(g_block_mutex);
            g_unblocked_cv.wait_for(lock, hwsched::testing::kDefaultWait,
                                    [] { return g_unblocked; });
            return STATUS_OK;
        }
        case kUnblock: {
            {
                std::lock_guard<std::mutex> lock(g_block_mutex);
                g_unblocked = true;
            }
            g_unblocked_cv.notify_all();
            return AParcel_writeInt32(out, STATUS_OK);
        }
        case kFlood: {
            ndk::SpAIBinder to = readBinder(in, &status);
            int32_t flood_code = 0, count = 0;
            if (status != STATUS_OK || AParcel_readInt32(in, &flood_code) != STATUS_OK ||
                AParcel_readInt32(in, &count) != STATUS_OK || to.get() == nullptr) {
                return STATUS_BAD_VALUE;
            }
            int32_t sent = 0;
            while (sent < count && ask(to.get(), static_cast<transaction_code_t>(flood_code),
                                       nullptr, {}, FLAG_ONEWAY) == STATUS_OK) {
                ++sent;
            }
            return AParcel_writeInt32(out, sent);
        }
        case kDieGivingHeld: {
            ndk::SpAIBinder peer;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                peer = g_peer;
            }
            if (peer.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            (void)ask(peer.get(), kHold, held().get(), {}, FLAG_ONEWAY);
            ::raise(SIGKILL);
            return STATUS_OK;
        }
        case kNonce:
            return AParcel_writeInt64(out, static_cast<int64_t>(runtime::Runtime::get().nonce()));
        case kEchoBack: {
            ndk::SpAIBinder binder = readBinder(in, &status);
            return status != STATUS_OK ? status : AParcel_writeStrongBinder(out, binder.get());
        }
        default:
            (void)self;
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

const AIBinder_Class* refsClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.test.IRefs", [](void*) -> void* { return nullptr; },
            [](void*) { ++g_destroyed; }, onTransact);
    return clazz;
}

// args: the instance to serve.
HWSCHED_TEST_ROLE(pass_on_service) {
    if (args.size() != 1) return 2;
    ndk::SpAIBinder root = makeRefs();
    if (AServiceManager_addService(root.get(), args[0].c_str()) != EX_NONE) return 3;
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The driving side

struct Counts {
    int32_t references = -1, tickets = -1, destroyed = -1;
    bool operator==(const Counts& o) const {
        return references == o.references && tickets == o.tickets && destroyed == o.destroyed;
    }
};

Counts countsOf(AIBinder* service) {
    ndk::ScopedAParcel reply;
    Counts counts;
    if (transactWith(service, kCounts, nullptr, {}, &reply) == STATUS_OK) {
        (void)AParcel_readInt32(reply.get(), &counts.references);
        (void)AParcel_readInt32(reply.get(), &counts.tickets);
        (void)AParcel_readInt32(reply.get(), &counts.destroyed);
    }
    return counts;
}

// A call answered by a binder; null when it failed.
ndk::SpAIBinder binderFrom(AIBinder* service, transaction_code_t code, AIBinder* argument) {
    ndk::ScopedAParcel reply;
    AIBinder* binder = nullptr;
    if (transactWith(service, code, argument, {}, &reply) != STATUS_OK ||
        AParcel_readStrongBinder(reply.get(), &binder) != STATUS_OK) {
        return nullptr;
    }
    return ndk::SpAIBinder(binder);
}

binder_status_t drop(AIBinder* service) {
    ndk::ScopedAParcel reply;
    return transactWith(service, kDrop, nullptr, {}, &reply);
}

// Asks until `done` holds for the answer or the bound passes; the last answer.
template <typename Ask, typename Done>
auto askUntil(Ask ask_once, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
    auto answer = ask_once();
    while (!done(answer) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = ask_once();
    }
    return answer;
}

class PassOn : public MultiProcessTest {
  protected:
    void SetUp() override {
        MultiProcessTest::SetUp();
        // Others call back into objects of this process.
        ABinderProcess_startThreadPool();
        for (auto [instance, child, proxy] :
             {std::tuple{kA, &a_, &pa_}, std::tuple{kB, &b_, &pb_}, std::tuple{kC, &c_, &pc_}}) {
            *child = spawnReady("pass_on_service", {instance});
            ASSERT_NE(*child, nullptr);
            proxy->set(AServiceManager_checkService(instance));
            ASSERT_NE(proxy->get(), nullptr);
        }
        baseline_ = countsOf(pa_.get());
        ASSERT_EQ(baseline_.tickets, 0);
    }

    // A's references and tickets back where they were, and `destroyed` of its
    // objects destroyed.
    void expectOwnerAtBaseline(int32_t destroyed) {
        // This process's proxy of A's root counts every time A sent it here
        // (returned by others, in some tests): a new proxy counts once, as
        // the baseline's did.
        pa_.set(nullptr);
        pa_.set(AServiceManager_checkService(kA));
        ASSERT_NE(pa_.get(), nullptr);
        Counts expected = baseline_;
        expected.destroyed = baseline_.destroyed + destroyed;
        Counts counts = askUntil([&] { return countsOf(pa_.get()); },
                                 [&](const Counts& c) { return c == expected; });
        EXPECT_EQ(counts.references, expected.references);
        EXPECT_EQ(counts.tickets, 0);
        EXPECT_EQ(counts.destroyed, expected.destroyed);
    }

    ChildProcess *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
    ndk::SpAIBinder pa_, pb_, pc_;
    Counts baseline_;
};

TEST_F(PassOn, ReceiverCallsTheOwnerDirectlyAndGetsOneProxyWhicheverWayItCame) {
    // Broker: the test process hands A's object to B, B hands it on to C.
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_NE(x.get(), nullptr);
    EXPECT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    EXPECT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}), STATUS_OK);

    // A sees each holder as the caller: C's calls are not relayed.
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    EXPECT_EQ(ask(pb_.get(), kAskHeld), b_->pid());

    // Identity: from the test process straight to C, from C on to B, and
    // from C back to its owner.
    EXPECT_EQ(ask(pc_.get(), kSameAsHeld, x.get()), 1);
    ASSERT_EQ(ask(pc_.get(), kGiveHeld, pb_.get(), {kSameAsHeld, kTwoWay}), 1);
    EXPECT_EQ(ask(pc_.get(), kGiveHeld, pa_.get(), {kIsMade, kTwoWay}), 1);
    // And back to this process: the proxy it had.
    EXPECT_EQ(binderFrom(pc_.get(), kEchoBack, x.get()).get(), x.get());

    // C's reference outlives everyone else's.
    x.set(nullptr);
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    EXPECT_EQ(countsOf(pa_.get()).destroyed, baseline_.destroyed);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

TEST_F(PassOn, ClientsCallbackGivenByTheServiceToAnotherClientReachesItsOwner) {
    // B's object, registered with A by this process, handed by A to C: the
    // owner now is a client, and the one who passes it on is the service.
    ndk::SpAIBinder callback = binderFrom(pb_.get(), kMake, nullptr);
    ASSERT_NE(callback.get(), nullptr);
    EXPECT_EQ(ask(pa_.get(), kHold, callback.get()), STATUS_OK);
    callback.set(nullptr);
    EXPECT_EQ(ask(pa_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}), STATUS_OK);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    EXPECT_EQ(ask(pa_.get(), kAskHeld), a_->pid());
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    const Counts owner = askUntil([&] { return countsOf(pb_.get()); },
                                  [](const Counts& c) { return c.destroyed == 1; });
    EXPECT_EQ(owner.destroyed, 1);
    EXPECT_EQ(owner.tickets, 0);
    expectOwnerAtBaseline(0);
}

TEST_F(PassOn, ObjectPassesOnDuringACallFromItsOwner) {
    // A calls B with its own X; B, still inside that call, hands X on to C:
    // B's request for the ticket goes to A's thread that waits for B.
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pa_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    ASSERT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kWho, kTwoWay}), b_->pid());
    EXPECT_EQ(ask(pa_.get(), kGiveHeld, pb_.get(), {kPassOn, kTwoWay}), STATUS_OK);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

TEST_F(PassOn, ObjectSurvivesItsGiverLettingGoOrDyingRightAfterSending) {
    for (Mode mode : {kOneWayThenDrop, kOneWayThenDie}) {
        SCOPED_TRACE(mode == kOneWayThenDrop ? "giver lets go" : "giver dies");
        if (mode == kOneWayThenDie) {
            // A fresh giver: the last one stays alive for the first case.
            b_ = spawnReady("pass_on_service", {"hwsched.test.IRefs/b2"});
            ASSERT_NE(b_, nullptr);
            pb_.set(AServiceManager_checkService("hwsched.test.IRefs/b2"));
            ASSERT_NE(pb_.get(), nullptr);
        }
        {
            // B holds the only reference but for the ticket in flight.
            ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
            ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
            ASSERT_EQ(drop(pa_.get()), STATUS_OK);
        }
        const int32_t given = ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, mode});
        if (mode == kOneWayThenDie) {
            EXPECT_EQ(given, STATUS_DEAD_OBJECT);
            ASSERT_TRUE(b_->waitExit());
        }
        EXPECT_EQ(askUntil([&] { return ask(pc_.get(), kAskHeld); },
                           [&](int32_t pid) { return pid == c_->pid(); }),
                  c_->pid());
        ASSERT_EQ(drop(pc_.get()), STATUS_OK);
        if (mode == kOneWayThenDrop) {
            ASSERT_EQ(drop(pb_.get()), STATUS_OK);
        }
        expectOwnerAtBaseline(mode == kOneWayThenDrop ? 1 : 2);
    }
}

TEST_F(PassOn, OwnersDeathReachesTheReceiverOnceAndTheGiversDeathDoesNot) {
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    ASSERT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}), STATUS_OK);
    ASSERT_EQ(ask(pc_.get(), kLinkHeld), STATUS_OK);

    b_->kill(SIGKILL);
    ASSERT_TRUE(b_->waitExit());
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    EXPECT_EQ(ask(pc_.get(), kDeaths), 0);

    a_->kill(SIGKILL);
    ASSERT_TRUE(a_->waitExit());
    EXPECT_EQ(askUntil([&] { return ask(pc_.get(), kDeaths); }, [](int32_t n) { return n > 0; }),
              1);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), STATUS_DEAD_OBJECT);
    EXPECT_EQ(ask(pc_.get(), kDeaths), 1);
}

TEST_F(PassOn, ReceiverOutlivesAnOwnerKilledWhileItRedeems) {
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    // The ticket is issued before the one-way call leaves; A dies while C
    // reads it, redeems it, or has just done so.
    ASSERT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kOneWay}), 0);
    a_->kill(SIGKILL);
    ASSERT_TRUE(a_->waitExit());
    // Whichever came first, C's read ends, C answers, and its X (if it got
    // one) is dead.
    EXPECT_EQ(askUntil([&] { return ask(pc_.get(), kHolds); }, [](int32_t n) { return n == 1; }),
              1);
    const int32_t asked = askUntil([&] { return ask(pc_.get(), kAskHeld); },
                                   [&](int32_t answer) { return answer != c_->pid(); });
    EXPECT_TRUE(asked == STATUS_DEAD_OBJECT || asked == STATUS_UNEXPECTED_NULL) << asked;
    EXPECT_EQ(ask(pc_.get(), kWho), ::getpid());
}

TEST_F(PassOn, OwnerDropsTheTicketOfAReceiverKilledBeforeItRedeems) {
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    // B knows C first, so that giving needs nothing of a stopped C. C has
    // stopped, not only been signalled, before B gives: a C still running
    // would redeem the ticket.
    ASSERT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kWho, kTwoWay}), b_->pid());
    ASSERT_TRUE(c_->stop());
    ASSERT_EQ(ask(pb_.get(), kGiveHeld, nullptr, {kHold, kOneWayThenDrop}), 0);
    // The ticket alone keeps X now.
    EXPECT_EQ(askUntil([&] { return countsOf(pa_.get()); },
                       [](const Counts& c) { return c.tickets == 1; })
                      .tickets,
              1);
    EXPECT_EQ(countsOf(pa_.get()).destroyed, baseline_.destroyed);
    c_->kill(SIGKILL);
    ASSERT_TRUE(c_->waitExit());
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

TEST_F(PassOn, ManyThreadsPassManyReferencesAtOnce) {
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            AIBinder* via = t % 2 == 0 ? pb_.get() : pc_.get();
            for (int i = 0; i < kEach; ++i) {
                // A new object of A's each time, to B or C and back; and A's
                // own root the same way, which is one proxy throughout.
                ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
                const bool same = x.get() != nullptr &&
                                  binderFrom(via, kEchoBack, x.get()).get() == x.get() &&
                                  binderFrom(via, kEchoBack, pa_.get()).get() == pa_.get();
                if (same) ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), kThreads * kEach);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    expectOwnerAtBaseline(kThreads * kEach);
}

// What passing on has cost A, by its own count.
struct Cost {
    int32_t notices = -1, exchanges = -1, spent = -1, parked = -1;
};

Cost costOf(AIBinder* owner) {
    ndk::ScopedAParcel reply;
    Cost cost;
    if (transactWith(owner, kPassOnCounts, nullptr, {}, &reply) == STATUS_OK) {
        (void)AParcel_readInt32(reply.get(), &cost.notices);
        (void)AParcel_readInt32(reply.get(), &cost.exchanges);
        (void)AParcel_readInt32(reply.get(), &cost.spent);
        (void)AParcel_readInt32(reply.get(), &cost.parked);
    }
    return cost;
}

TEST_F(PassOn, PassingOnCostsTheOwnerAtMostOneExchangeAndNoneForAProxyHeldAlready) {
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ndk::SpAIBinder y = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    // B gives what it holds to C; each step's cost to A, counted by A.
    auto expectCost = [&](const char* what, int32_t code, int32_t answer, Cost delta) {
        SCOPED_TRACE(what);
        const Cost before = costOf(pa_.get());
        EXPECT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {code, kTwoWay}), answer);
        // A spent ticket comes back one-way: A counts it once it has read it.
        const Cost after = askUntil([&] { return costOf(pa_.get()); },
                                    [&](const Cost& c) {
                                        return c.notices >= before.notices + delta.notices &&
                                               c.spent >= before.spent + delta.spent;
                                    });
        EXPECT_EQ(after.notices - before.notices, delta.notices);
        EXPECT_EQ(after.exchanges - before.exchanges, delta.exchanges);
        EXPECT_EQ(after.spent - before.spent, delta.spent);
    };
    // C knows no A: connecting to A and redeeming are one exchange.
    expectCost("C connects to A", kHold, STATUS_OK, {1, 1, 0});
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    // C holds its proxy of X, and takes that one again: no exchange.
    expectCost("C holds X already", kSameAsHeld, 1, {1, 0, 1});
    // C knows A, but not Y: one request.
    ASSERT_EQ(ask(pb_.get(), kHold, y.get()), STATUS_OK);
    expectCost("C knows A", kHold, STATUS_OK, {1, 1, 0});
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());

    x.set(nullptr);
    y.set(nullptr);
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    expectOwnerAtBaseline(2);
}

TEST_F(PassOn, ARedemptionThatOvertakesItsNoticeIsDecidedByWhatWaitsNotByTime) {
    // A reads no control connection of its own accord from here: B's notice
    // waits unread in A's receive queue when C's redemption arrives, and
    // only the redemption's own look at B's connection finds it.
    ASSERT_EQ(ask(pa_.get(), kHoldControlReads, nullptr, {1}), STATUS_OK);
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    // C knows no A (its hello redeems), then knows A (a request redeems).
    EXPECT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}), STATUS_OK);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    ndk::SpAIBinder y = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, y.get()), STATUS_OK);
    y.set(nullptr);
    EXPECT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}), STATUS_OK);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());

    // A giver killed right after sending: its notice and its end wait
    // together, and the notice still keeps Z for C.
    ChildProcess* b2 = spawnReady("pass_on_service", {"hwsched.test.IRefs/b2"});
    ASSERT_NE(b2, nullptr);
    ndk::SpAIBinder pb2(AServiceManager_checkService("hwsched.test.IRefs/b2"));
    ASSERT_NE(pb2.get(), nullptr);
    {
        ndk::SpAIBinder z = binderFrom(pa_.get(), kMake, nullptr);
        ASSERT_EQ(ask(pb2.get(), kHold, z.get()), STATUS_OK);
    }
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    EXPECT_EQ(ask(pb2.get(), kGiveHeld, pc_.get(), {kHold, kOneWayThenDie}), STATUS_DEAD_OBJECT);
    ASSERT_TRUE(b2->waitExit());
    EXPECT_EQ(askUntil([&] { return ask(pc_.get(), kHolds); }, [](int32_t n) { return n == 3; }),
              3);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());

    ASSERT_EQ(ask(pa_.get(), kHoldControlReads, nullptr, {0}), STATUS_OK);
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    expectOwnerAtBaseline(3);
}

TEST_F(PassOn, AGiversDeathSeenFirstOnACallStillReadsTheNoticeItSentBefore) {
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    // B keeps C as its peer; then A calls B, and B, inside that call, gives
    // X to C and dies. A learns of the death from its own call, while B's
    // notice and end wait unread on B's control connection (A reads none
    // of its own accord): what B held of A's may go only after that notice.
    ASSERT_EQ(ask(pb_.get(), kGiveHeld, pc_.get(), {kWho, kTwoWay}), b_->pid());
    ASSERT_EQ(ask(pa_.get(), kHoldControlReads, nullptr, {1}), STATUS_OK);
    // C, stopped, redeems only once A is done with B's death.
    ASSERT_TRUE(c_->stop());
    EXPECT_EQ(ask(pa_.get(), kGiveHeld, pb_.get(), {kDieGivingHeld, kTwoWay}), STATUS_DEAD_OBJECT);
    ASSERT_TRUE(b_->waitExit());
    // A's loop handles the death it learnt of before it holds again.
    ASSERT_EQ(ask(pa_.get(), kHoldControlReads, nullptr, {1}), STATUS_OK);
    ASSERT_TRUE(c_->kill(SIGCONT));
    EXPECT_EQ(askUntil([&] { return ask(pc_.get(), kHolds); }, [](int32_t n) { return n == 1; }),
              1);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    ASSERT_EQ(ask(pa_.get(), kHoldControlReads, nullptr, {0}), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

TEST_F(PassOn, ARedemptionWaitsWhileItsIssuersConnectionIsPausedAndIsDecidedOnceItIsRead) {
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    // B fills A's one-way queue past its bound with calls that wait, so that
    // A stops reading B's control connection: B's notice, sent after them,
    // waits unread behind the rest.
    constexpr int32_t kFloodCalls = static_cast<int32_t>(runtime::kMaxQueuedOneWayPerPeer) + 8;
    ASSERT_EQ(ask(pb_.get(), kFlood, pa_.get(), {kBlockOneWay, kFloodCalls}), kFloodCalls);
    int32_t held = STATUS_UNKNOWN_ERROR;
    std::thread giving([&] { held = ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}); });
    // C's redemption waits at A; once it does, A's calls go on, the queue
    // drains, B's connection is read again and the notice decides it.
    EXPECT_EQ(askUntil([&] { return costOf(pa_.get()).parked; }, [](int32_t n) { return n == 1; }),
              1);
    EXPECT_EQ(ask(pa_.get(), kUnblock), STATUS_OK);
    giving.join();
    EXPECT_EQ(held, STATUS_OK);
    EXPECT_EQ(costOf(pa_.get()).parked, 0);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

// ---------------------------------------------------------------------------
// A hostile holder, speaking the protocol by hand

// A raw peer of `instance` with a control connection and a call connection
// under one nonce; the root's id in *root.
struct RawClient {
    RawPeer control, call;
    uint64_t root = 0;

    static RawClient open(const std::string& instance, uint64_t nonce) {
        RawClient client{RawPeer::connect(instance), RawPeer::connect(instance), 0};
        if (!client.control.valid() || !client.call.valid()) return client;
        std::optional<uint64_t> root =
                client.control.hello(ConnectionRole::kControl, nonce, instance);
        if (!root || !client.call.hello(ConnectionRole::kCall, nonce, {})) client.call = RawPeer();
        client.root = root.value_or(0);
        return client;
    }

    // One two-way request on the call connection; its reply.
    std::optional<runtime::wire::Message> request(Command command,
                                                  const std::vector<uint8_t>& body) {
        if (!call.send(rawFrame(command, body))) return std::nullopt;
        return call.readFrame(hwsched::testing::kDefaultWait);
    }
};

std::vector<uint8_t> transaction(uint64_t target, transaction_code_t code,
                                 const std::vector<uint8_t>& objects, uint32_t object_count,
                                 const AParcel& data) {
    std::vector<uint8_t> body;
    putU64(&body, target);
    putU32(&body, code);
    putU32(&body, 0);
    putU32(&body, static_cast<uint32_t>(data.dataSize()));
    putU32(&body, object_count);
    body.insert(body.end(), objects.begin(), objects.end());
    body.insert(body.end(), data.data(), data.data() + data.dataSize());
    return body;
}

std::vector<uint8_t> redeemBody(uint64_t id, uint64_t issuer, const runtime::wire::Ticket& ticket) {
    std::vector<uint8_t> body;
    putU64(&body, id);
    putU64(&body, issuer);
    body.insert(body.end(), ticket.bytes, ticket.bytes + sizeof(ticket.bytes));
    return body;
}

uint64_t nonceOf(AIBinder* service) {
    ndk::ScopedAParcel reply;
    int64_t nonce = 0;
    if (transactWith(service, kNonce, nullptr, {}, &reply) != STATUS_OK ||
        AParcel_readInt64(reply.get(), &nonce) != STATUS_OK) {
        return 0;
    }
    return static_cast<uint64_t>(nonce);
}

TEST_F(PassOn, ForgedReplayedAndOthersTicketsAreRefusedAndCostTheOwnerNothing) {
    // C knows A (it holds A's root), so no process can claim to be C there.
    ASSERT_EQ(ask(pc_.get(), kHold, pa_.get()), STATUS_OK);
    const uint64_t c_nonce = nonceOf(pc_.get());
    ASSERT_NE(c_nonce, 0u);
    // Tickets and references name processes as the kernel does.
    const uint64_t self = runtime::processKeyOf(::getpid());
    const uint64_t a_key = runtime::processKeyOf(a_->pid());
    const uint64_t c_key = runtime::processKeyOf(c_->pid());
    const uint64_t nobody = runtime::processKey(1, 1);  // no peer of A's
    ASSERT_NE(self, 0u);
    ASSERT_NE(a_key, 0u);
    ASSERT_NE(c_key, 0u);

    // A raw client holds A's object X, so it may tell A of tickets; a second
    // session of this process redeems them.
    constexpr uint64_t kIssuer = 0x5eed0000feedull, kTaker = kIssuer + 1, kGiver = kIssuer + 2;
    std::optional<RawClient> issuer(RawClient::open(kA, kIssuer));
    std::optional<RawClient> taker(RawClient::open(kA, kTaker));
    // Saying C's nonce does not make this process C: it is only another
    // session of this process, and C's tickets stay C's (below).
    RawClient impostor = RawClient::open(kA, c_nonce);
    ASSERT_TRUE(impostor.call.valid());
    ASSERT_NE(issuer->root, 0u);
    ASSERT_TRUE(taker->call.valid());
    AParcel empty;
    std::optional<runtime::wire::Message> made =
            issuer->request(Command::kTransaction, transaction(issuer->root, kMake, {}, 0, empty));
    ASSERT_TRUE(made && made->command == Command::kReply && made->objects.size() == 1);
    const uint64_t x = made->objects[0].id;

    // The issuer's notice is one-way: nothing here waits for A to read it.
    // A reads it when the taker's redemption looks for the ticket.
    uint8_t drawn = 0;
    auto ticketFor = [&](uint64_t id, uint64_t holder, pid_t pid) {
        runtime::wire::Ticket ticket;
        std::memset(ticket.bytes, 0xc0, sizeof(ticket.bytes));
        ticket.bytes[0] = ++drawn;
        EXPECT_TRUE(issuer->control.send(
                rawFrame(Command::kTicketNotice, noticeBody(id, holder, pid, ticket))));
        return ticket;
    };
    auto redeemStatusFrom = [&](RawClient& client, uint64_t id, const runtime::wire::Ticket& ticket,
                                uint64_t from) {
        std::optional<runtime::wire::Message> answer =
                client.request(Command::kRedeem, redeemBody(id, from, ticket));
        return answer && answer->command == Command::kReply ? answer->status : STATUS_DEAD_OBJECT;
    };
    auto redeemStatus = [&](RawClient& client, uint64_t id, const runtime::wire::Ticket& ticket) {
        return redeemStatusFrom(client, id, ticket, self);
    };
    const Counts before = countsOf(pa_.get());

    // A ticket for the taker works once, for the object it names.
    const runtime::wire::Ticket takers = ticketFor(x, self, ::getpid());
    EXPECT_EQ(redeemStatus(*taker, x, takers), STATUS_OK);
    EXPECT_EQ(redeemStatus(*taker, x, takers), STATUS_BAD_VALUE);  // replayed
    runtime::wire::Ticket forged;
    std::memset(forged.bytes, 0x5a, sizeof(forged.bytes));
    EXPECT_EQ(redeemStatus(*taker, x, forged), STATUS_BAD_VALUE);
    EXPECT_EQ(redeemStatusFrom(*taker, x, forged, nobody), STATUS_BAD_VALUE);  // no such issuer
    const runtime::wire::Ticket for_x = ticketFor(x, self, ::getpid());
    EXPECT_EQ(redeemStatus(*taker, issuer->root, for_x), STATUS_BAD_VALUE);  // another object
    // A notice for an object its sender does not hold is not kept.
    const runtime::wire::Ticket unheld = ticketFor(x + 1000, self, ::getpid());
    EXPECT_EQ(redeemStatus(*taker, x + 1000, unheld), STATUS_BAD_VALUE);
    // C's ticket, stolen: it names C's process, not the taker's.
    const runtime::wire::Ticket cs = ticketFor(x, c_key, c_->pid());
    EXPECT_EQ(redeemStatus(*taker, x, cs), STATUS_BAD_VALUE);
    EXPECT_EQ(redeemStatus(impostor, x, cs), STATUS_BAD_VALUE);
    // Bits outstanding already, told again for the taker: the ticket stays C's.
    ASSERT_TRUE(issuer->control.send(
            rawFrame(Command::kTicketNotice, noticeBody(x, self, ::getpid(), cs))));
    EXPECT_EQ(redeemStatus(*taker, x, cs), STATUS_BAD_VALUE);
    // The refusals left nothing behind: the one reference redeemed and the
    // two tickets still outstanding are all that changed.
    const Counts after = countsOf(pa_.get());
    EXPECT_EQ(after.references, before.references + 1);
    EXPECT_EQ(after.tickets, 2);

    // A hostile giver sends C a reference to X with a forged ticket: C's
    // read of it fails, and C goes on.
    RawClient giver = RawClient::open(kC, kGiver);
    ASSERT_NE(giver.root, 0u);
    std::vector<uint8_t> ref;
    putU32(&ref, static_cast<uint32_t>(ObjectKind::kThirdPartyObject));
    putU32(&ref, 0);
    putU64(&ref, x);
    putU64(&ref, a_key);
    putU32(&ref, static_cast<uint32_t>(a_->pid()));
    putU32(&ref, 0);
    ref.insert(ref.end(), forged.bytes, forged.bytes + sizeof(forged.bytes));
    AParcel one_binder;  // its data: one binder record, object 0
    ndk::SpAIBinder local = makeRefs();
    ASSERT_EQ(one_binder.writeStrongBinder(local.get()), STATUS_OK);
    auto holdStatus = [&](const std::vector<uint8_t>& object) {
        std::optional<runtime::wire::Message> held = giver.request(
                Command::kTransaction, transaction(giver.root, kHold, object, 1, one_binder));
        int32_t status = STATUS_DEAD_OBJECT;
        if (held && held->command == Command::kReply && held->data_size == sizeof(status)) {
            std::memcpy(&status, held->data, sizeof(status));
        }
        return status;
    };
    EXPECT_EQ(holdStatus(ref), STATUS_BAD_VALUE);
    // C's own ticket is C's to redeem, whoever hands it over, once.
    std::memcpy(ref.data() + 32, cs.bytes, sizeof(cs.bytes));
    EXPECT_EQ(holdStatus(ref), STATUS_OK);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    // Replayed once C holds X no more. (While it does, a reference to X is
    // its own proxy whatever the ticket: it gains nothing by one.)
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    EXPECT_EQ(holdStatus(ref), STATUS_BAD_VALUE);

    // The raw clients' references and tickets go with them.
    issuer.reset();
    taker.reset();
    impostor = RawClient{};
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

TEST_F(PassOn, ARedeemerParksOnlyItsShareOfRedemptionsAndTheyGoWhenItDies) {
    // B's control connection paused at A, as above: redemptions naming B
    // as issuer wait at A.
    ndk::SpAIBinder x = binderFrom(pa_.get(), kMake, nullptr);
    ASSERT_EQ(ask(pb_.get(), kHold, x.get()), STATUS_OK);
    x.set(nullptr);
    const uint64_t b_key = runtime::processKeyOf(b_->pid());
    ASSERT_NE(b_key, 0u);
    constexpr int32_t kFloodCalls = static_cast<int32_t>(runtime::kMaxQueuedOneWayPerPeer) + 8;
    ASSERT_EQ(ask(pb_.get(), kFlood, pa_.get(), {kBlockOneWay, kFloodCalls}), kFloodCalls);

    // A raw redeemer asks, all at once, for twice its process's share of
    // tickets that B never told of: the share waits, the rest is refused at
    // once.
    const int32_t share = static_cast<int32_t>(runtime::kMaxParkedRedemptionsPerProcess);
    std::optional<RawClient> greedy(RawClient::open(kA, 0x5eed0000aaa1ull));
    ASSERT_TRUE(greedy->call.valid());
    std::vector<uint8_t> asks;
    for (int32_t i = 0; i < 2 * share; ++i) {
        runtime::wire::Ticket ticket;
        std::memset(ticket.bytes, 0x7e, sizeof(ticket.bytes));
        std::memcpy(ticket.bytes, &i, sizeof(i));
        const std::vector<uint8_t> frame = rawFrame(Command::kRedeem, redeemBody(greedy->root, b_key, ticket));
        asks.insert(asks.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(greedy->call.send(asks));
    for (int32_t i = 0; i < share; ++i) {
        std::optional<runtime::wire::Message> answer = greedy->call.readFrame(hwsched::testing::kDefaultWait);
        ASSERT_TRUE(answer && answer->command == Command::kReply) << "answer " << i;
        EXPECT_EQ(answer->status, STATUS_BAD_VALUE);
    }
    EXPECT_EQ(askUntil([&] { return costOf(pa_.get()).parked; }, [&](int32_t n) { return n == share; }), share);

    // Another process's redemption is not held back by it (C's, of the
    // object B gives it); the greedy one's go with it.
    int32_t held = STATUS_UNKNOWN_ERROR;
    std::thread giving([&] { held = ask(pb_.get(), kGiveHeld, pc_.get(), {kHold, kTwoWay}); });
    EXPECT_EQ(askUntil([&] { return costOf(pa_.get()).parked; }, [&](int32_t n) { return n == share + 1; }),
              share + 1);
    greedy.reset();
    EXPECT_EQ(askUntil([&] { return costOf(pa_.get()).parked; }, [](int32_t n) { return n == 1; }), 1);

    // B read again: C's redemption is decided by B's notice.
    EXPECT_EQ(ask(pa_.get(), kUnblock), STATUS_OK);
    giving.join();
    EXPECT_EQ(held, STATUS_OK);
    EXPECT_EQ(costOf(pa_.get()).parked, 0);
    EXPECT_EQ(ask(pc_.get(), kAskHeld), c_->pid());
    ASSERT_EQ(drop(pb_.get()), STATUS_OK);
    ASSERT_EQ(drop(pc_.get()), STATUS_OK);
    ASSERT_EQ(drop(pa_.get()), STATUS_OK);
    expectOwnerAtBaseline(1);
}

}  // namespace
}  // namespace hwsched::reliability
