// The one-way queues in one process, with drains run by the test: the order
// of each target's jobs, one drain per target at a time, the bounds a
// control reader pauses at, and the call that lets it resume.
#include "runtime/incoming/oneway.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/limits.h"
#include "runtime/peers/peer_table.h"

namespace hwsched::runtime {
namespace {

ndk::SpAIBinder makeTarget() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.test.IQueued", [](void*) -> void* { return nullptr; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_OK;
            });
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

std::shared_ptr<Peer> makePeer(uint64_t key, std::shared_ptr<ProcessShare> share = nullptr) {
    PeerCredentials credentials;
    credentials.pid = static_cast<pid_t>(1000 + key);
    return std::make_shared<Peer>(key, key, credentials, std::move(share));
}

struct Ran {
    AIBinder* target;
    transaction_code_t code;
    bool operator==(const Ran& other) const { return target == other.target && code == other.code; }
};

// Queues whose drains wait in `drains` until the test runs them; what each
// job ran and what the counts were at each "room made" are kept.
class OneWayQueuesTest : public ::testing::Test {
  protected:
    OneWayQueues::Job job(const std::shared_ptr<Peer>& peer, const ndk::SpAIBinder& target,
                          transaction_code_t code, size_t bytes = 0) {
        return OneWayQueues::Job{peer,
                                 core::StrongBinder::retain(target.get()),
                                 code,
                                 FLAG_ONEWAY,
                                 std::make_unique<AParcel>(),
                                 bytes,
                                 {}};
    }
    // The spare request push() may hand back is not needed here.
    void queue(OneWayQueues::Job queued) { (void)queues.push(std::move(queued)); }
    void runDrains() {
        while (!drains.empty()) {
            std::function<void()> drain = std::move(drains.front());
            drains.erase(drains.begin());
            drain();
        }
    }

    std::vector<std::function<void()>> drains;
    std::vector<Ran> ran;
    std::function<void(OneWayQueues::Job&)> on_run = [](OneWayQueues::Job&) {};
    std::function<void()> on_room = [] {};
    OneWayQueues queues{[this](OneWayQueues::Job& job) {
                            ran.push_back({job.target.get(), job.code});
                            on_run(job);
                        },
                        [this](std::function<void()> drain) { drains.push_back(std::move(drain)); },
                        [this] { on_room(); }};
};

TEST_F(OneWayQueuesTest, EachTargetRunsItsJobsInOrderOnOneDrainAtATime) {
    const auto peer = makePeer(1);
    const ndk::SpAIBinder a = makeTarget();
    const ndk::SpAIBinder b = makeTarget();
    // A job queued while its target's drain runs joins that drain.
    on_run = [&](OneWayQueues::Job& running) {
        if (running.target.get() == a.get() && running.code == 1) queue(job(peer, a, 4));
    };
    queue(job(peer, a, 1));
    queue(job(peer, b, 1));
    queue(job(peer, a, 2));
    queue(job(peer, a, 3));
    EXPECT_EQ(drains.size(), 2u);  // one per target
    runDrains();
    const std::vector<Ran> expected{
            {a.get(), 1}, {a.get(), 2}, {a.get(), 3}, {a.get(), 4}, {b.get(), 1}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(queues.queued(), 0u);
    EXPECT_EQ(peer->queued_oneway.load(), 0u);
    // The running job still counted when the fourth of `a` came.
    EXPECT_EQ(peer->most_queued_oneway.load(), 5u);

    // A drained target's next job is drained again.
    queue(job(peer, a, 5));
    EXPECT_EQ(drains.size(), 1u);
    runDrains();
    EXPECT_EQ(ran.back(), (Ran{a.get(), 5}));
}

TEST_F(OneWayQueuesTest, APeerIsFullAtItsOwnBoundsOrWithSomeQueuedAtTheTotalBound) {
    const ndk::SpAIBinder target = makeTarget();
    struct Case {
        const char* what;
        uint32_t jobs;       // queued for the peer before the last one
        size_t bytes_each;   // of each of them
        size_t last_bytes;   // of the one that reaches the bound
        size_t total_bound;  // the total bound on queued bytes
    } cases[] = {
            {"count", kMaxQueuedOneWayPerPeer - 1, 0, 0, kMaxQueuedOneWayBytesTotal},
            {"bytes", 1, kMaxQueuedOneWayBytesPerPeer - 1, 1, kMaxQueuedOneWayBytesTotal},
            {"total", 1, 99, 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto peer = makePeer(1);
        queues.setTotalBytesBound(c.total_bound);
        for (uint32_t i = 0; i < c.jobs; ++i) queue(job(peer, target, i, c.bytes_each));
        EXPECT_FALSE(queues.full(*peer));
        queue(job(peer, target, c.jobs, c.last_bytes));
        EXPECT_TRUE(queues.full(*peer));
        runDrains();
        EXPECT_FALSE(queues.full(*peer));
        EXPECT_EQ(queues.queuedBytes(), 0u);
    }
    // At the total bound only a peer with some queued is full: one with
    // none may still send, and is full once it has.
    queues.setTotalBytesBound(100);
    const auto first = makePeer(3);
    const auto second = makePeer(4);
    queue(job(first, target, 0, 100));
    EXPECT_FALSE(queues.full(*second));
    queue(job(second, target, 0, 1));
    EXPECT_TRUE(queues.full(*second));
    runDrains();
}

TEST_F(OneWayQueuesTest, TheSessionsOfOneProcessAreHeldToOneProcesssShare) {
    // The table gives every session of one process the same share, and
    // another process a share of its own.
    PeerTable table;
    PeerCredentials one;
    one.pid = 1001;
    one.key = 77;
    PeerCredentials other = one;
    other.pid = 1002;
    other.key = 78;
    const auto s1 = table.findOrAdd(1, one);
    const auto s2 = table.findOrAdd(2, one);
    const auto s3 = table.findOrAdd(3, one);
    const auto idle = table.findOrAdd(4, one);
    const auto stranger = table.findOrAdd(1, other);
    ASSERT_EQ(&s1->processShare(), &s2->processShare());
    ASSERT_EQ(&s1->processShare(), &idle->processShare());
    ASSERT_NE(&s1->processShare(), &stranger->processShare());

    // Two sessions just under their own bounds, and a third that brings
    // their process to its share: each session with some queued is full,
    // though none is at its own bound and the total is far from its.
    const ndk::SpAIBinder target = makeTarget();
    static_assert(2 * (kMaxQueuedOneWayBytesPerPeer - 1) < kMaxQueuedOneWayBytesPerProcess &&
                  2 * kMaxQueuedOneWayBytesPerPeer >= kMaxQueuedOneWayBytesPerProcess &&
                  kMaxQueuedOneWayBytesPerProcess < kMaxQueuedOneWayBytesTotal);
    queue(job(s1, target, 1, kMaxQueuedOneWayBytesPerPeer - 1));
    queue(job(s2, target, 2, kMaxQueuedOneWayBytesPerPeer - 1));
    EXPECT_FALSE(queues.full(*s1));
    queue(job(s3, target, 3, kMaxQueuedOneWayBytesPerProcess - 2 * (kMaxQueuedOneWayBytesPerPeer - 1)));
    for (const auto& session : {s1, s2, s3}) EXPECT_TRUE(queues.full(*session));
    // A session of it with nothing queued may still send (so that none is
    // held back by its siblings for long), and another process is free.
    EXPECT_FALSE(queues.full(*idle));
    EXPECT_FALSE(queues.full(*stranger));
    runDrains();
    EXPECT_EQ(s1->processShare().queued_oneway_bytes.load(), 0u);
    for (const auto& session : {s1, s2, s3}) EXPECT_FALSE(queues.full(*session));
}

TEST_F(OneWayQueuesTest, RoomIsMadeAsEachFewJobsHaveLeftTheCounts) {
    const auto peer = makePeer(1);
    const ndk::SpAIBinder target = makeTarget();
    // The fourth is large: it leaves the counts at its end, with the three
    // small ones before it.
    for (uint32_t i = 0; i < kMaxQueuedOneWayPerPeer; ++i) {
        queue(job(peer, target, i, i == 3 ? kSpareOneWayParcelBytes + 1 : 1));
    }
    ASSERT_TRUE(queues.full(*peer));
    std::vector<uint32_t> queued_at_room;
    bool full_at_first_room = true;
    on_room = [&] {
        if (queued_at_room.empty()) full_at_first_room = queues.full(*peer);
        queued_at_room.push_back(peer->queued_oneway.load());
    };
    runDrains();
    // Small jobs leave kOneWayCountedTogether at a time, each group as its
    // last job ends.
    ASSERT_GE(queued_at_room.size(), 2u);
    EXPECT_EQ(queued_at_room[0], kMaxQueuedOneWayPerPeer - 4);
    EXPECT_EQ(queued_at_room[1], kMaxQueuedOneWayPerPeer - 4 - kOneWayCountedTogether);
    for (size_t i = 1; i < queued_at_room.size(); ++i) {
        EXPECT_LT(queued_at_room[i], queued_at_room[i - 1]);
        EXPECT_LE(queued_at_room[i - 1] - queued_at_room[i], kOneWayCountedTogether);
    }
    EXPECT_EQ(queued_at_room.back(), 0u);
    // The control reader resumes at the first group's end, not the last job's.
    EXPECT_FALSE(full_at_first_room);
    EXPECT_EQ(peer->queued_oneway_bytes.load(), 0u);
}

}  // namespace
}  // namespace hwsched::runtime
