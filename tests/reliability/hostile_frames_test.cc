// Frames no sound runtime sends, on raw connections: each costs its sender
// the connection and nothing else. The service allocates nothing beyond its
// limits, keeps its descriptors, and goes on answering everyone else.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <random>

#include "fixture.h"
#include "raw_peer.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;
using runtime::wire::kMaxFrameBody;
using runtime::wire::ObjectKind;

// Appends each value as its 32-bit pattern, so {1, 2} gives 8 bytes. That is the data size most
// transaction cases below state, which leaves only the field under test wrong.
std::vector<uint8_t> int32s(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> out;
    for (int32_t v : values) putU32(&out, static_cast<uint32_t>(v));
    return out;
}

// One row of the table. `after` decides how far the handshake goes and which connection carries
// the bytes. `bytes` is a function rather than a buffer because the root's id is known only once
// the control hello has been answered, while the table is built before the service starts.
struct Hostile {
    const char* what;
    // Before the hostile bytes: none, a control hello, or a control hello
    // then a call connection's hello.
    enum { kNone, kControl, kCall } after;
    // The bytes, given the root's id.
    std::function<std::vector<uint8_t>(uint64_t root)> bytes;
    // The service then meets the end of the stream in the middle of a body, instead of waiting for
    // bytes that may still arrive.
    bool halfClose = false;  // then shut the writing side: the body never comes
    // Set where the request goes out on a call connection. The loop then accepts either outcome,
    // but a reply with STATUS_OK still fails the test.
    bool mayAnswer = false;  // a well-formed frame with a bad parcel: a failed reply is as good as a close
};

class HostileFrames : public ReliabilityTest {};

// Runs the table against one service. Each row gets connections of its own, while one ordinary
// proxy lives through all rows and shows after each that other callers are unharmed. Descriptors
// and root references are compared once at the end, so a leak in any row shows there.
TEST_F(HostileFrames, EachCostsItsSenderTheConnectionAndNothingElse) {
    const std::vector<uint8_t> none;
    const Hostile cases[] = {
            {"bad magic", Hostile::kNone, [&](uint64_t) { return rawFrame(Command::kHello, none, 0, 0x12345678); }},
            {"unknown command", Hostile::kNone,
             [&](uint64_t) { return rawFrame(Command::kHello, none, 0, runtime::wire::kFrameMagic, 0x7777); }},
            {"hello of length 0", Hostile::kNone, [&](uint64_t) { return rawFrame(Command::kHello, none, 0); }},
            {"length of the limit plus one", Hostile::kNone,
             [&](uint64_t) { return rawFrame(Command::kHello, none, kMaxFrameBody + 1); }},
            {"length 2^31", Hostile::kNone, [&](uint64_t) { return rawFrame(Command::kHello, none, 1u << 31); }},
            {"length 0xFFFFFFFF", Hostile::kNone,
             [&](uint64_t) { return rawFrame(Command::kHello, none, 0xFFFFFFFFu); }},
            {"truncated hello body", Hostile::kNone,
             [&](uint64_t) { return rawFrame(Command::kHello, int32s({1, 1}), 64); }, true},
            {"second hello", Hostile::kControl,
             [&](uint64_t) { return rawFrame(Command::kHello, int32s({1, 1, 0, 0, 0})); }},
            {"length 0xFFFFFFFF after hello", Hostile::kControl,
             [&](uint64_t) { return rawFrame(Command::kTransaction, none, 0xFFFFFFFFu); }},
            {"truncated transaction", Hostile::kControl,
             [&](uint64_t root) {
                 // The body is 24 bytes of fixed fields and 8 of data, 32 in all, against the 4096
                 // announced.
                 return rawFrame(Command::kTransaction, transactionBody(root, 1, 1, 8, {}, int32s({1, 2})), 4096);
             },
             true},
            {"transaction to an object never given", Hostile::kControl,
             [&](uint64_t) {
                 // The stated size of 8 matches the two int32s, so the target id alone is wrong.
                 return rawFrame(Command::kTransaction, transactionBody(0xdeadbeef, 1, 1, 8, {}, int32s({1, 2})));
             }},
            {"reference to an object never given", Hostile::kCall,
             [&](uint64_t root) {
                 // kHold(strong binder record naming table entry 0), where
                 // entry 0 is an id of ours that this peer was never given:
                 // never honoured as an object.
                 const std::vector<uint8_t> data = int32s({1, 0});
                 return rawFrame(Command::kTransaction,
                                 transactionBody(root, kHold, 0, static_cast<uint32_t>(data.size()),
                                                 {{ObjectKind::kReceiverObject, 0x4242}}, data));
             },
             false, true},
            {"unknown object kind", Hostile::kControl,
             [&](uint64_t root) {
                 // Target, data size and object count are all consistent here; only the kind is
                 // outside the enum.
                 return rawFrame(Command::kTransaction,
                                 transactionBody(root, 1, 1, 8, {{static_cast<ObjectKind>(99), 1}}, int32s({1, 2})));
             }},
            {"data size beyond the frame", Hostile::kControl,
             [&](uint64_t root) {
                 // Unlike the truncated cases, the contradiction lies inside the body: 100000
                 // bytes of data are stated and 8 follow.
                 return rawFrame(Command::kTransaction, transactionBody(root, 1, 1, 100000, {}, int32s({1, 2})));
             }},
            {"object count beyond the frame", Hostile::kControl,
             [&](uint64_t root) {
                 std::vector<uint8_t> body = transactionBody(root, 1, 1, 0, {}, none);
                 // Offset 20 is the target (8) plus code, flags and data size (4 each). All ones
                 // reads as 4294967295 in either byte order, a count that overflows 32 bits once
                 // multiplied by the size of an entry.
                 std::memset(body.data() + 20, 0xff, 4);  // object_count
                 return rawFrame(Command::kTransaction, body);
             }},
            {"release of an object never given", Hostile::kControl,
             [&](uint64_t) {
                 std::vector<uint8_t> body;
                 putU64(&body, 0x999);
                 putU32(&body, 5);
                 putU32(&body, 0);
                 return rawFrame(Command::kRelease, body);
             }},
            {"release of more references than were given", Hostile::kControl,
             [&](uint64_t root) {
                 // The id is one this peer did receive, from its hello, so the lookup succeeds and
                 // the count of 1000 is what must be refused.
                 std::vector<uint8_t> body;
                 putU64(&body, root);
                 putU32(&body, 1000);
                 putU32(&body, 0);
                 return rawFrame(Command::kRelease, body);
             }},
            {"string whose length lies", Hostile::kCall,
             [&](uint64_t root) {
                 // kEcho(int32 5, string of "1000" bytes that are 4)
                 const std::vector<uint8_t> data = {5, 0, 0, 0, 0xe8, 0x03, 0, 0, 'a', 'b', 'c', 'd'};
                 // The stated data size is the true 12 bytes. The false length, 0x03e8 = 1000 with
                 // 4 bytes left, comes to light only when the string is read from the parcel,
                 // hence the permitted failed reply.
                 return rawFrame(Command::kTransaction,
                                 transactionBody(root, kEcho, 0, static_cast<uint32_t>(data.size()), {}, data));
             },
             false, true},
            {"string whose length is negative", Hostile::kCall,
             [&](uint64_t root) {
                 // The last four bytes are -2 in little-endian order. Binder parcels use -1 for a
                 // null string, so -1 would not test a senseless length.
                 const std::vector<uint8_t> data = {5, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff};
                 return rawFrame(Command::kTransaction,
                                 transactionBody(root, kEcho, 0, static_cast<uint32_t>(data.size()), {}, data));
             },
             false, true},
    };

    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service);
    ASSERT_NE(binder.get(), nullptr);
    int32_t answer = 0;
    // This call comes before the baseline so that whatever a first call opens is already counted
    // in `before`.
    ASSERT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);
    const std::optional<ServiceStats> before = settledStats(service);
    ASSERT_TRUE(before);

    // The fixed seed gives the same nonces on every run.
    std::mt19937_64 random(7);
    long framesSent = 0, closed = 0, answered = 0;
    for (const Hostile& c : cases) {
        RawPeer control = RawPeer::connect(kInstance);
        ASSERT_TRUE(control.valid()) << c.what;
        // Setting the low bit keeps the nonce from being zero. The control and call hellos below
        // share it, which ties both connections to one peer.
        const uint64_t nonce = random() | 1;
        uint64_t root = 0;
        RawPeer call;
        RawPeer* target = &control;
        if (c.after != Hostile::kNone) {
            // The control hello has to come first: its answer carries the root's id, and the call
            // connection joins the peer it introduced.
            std::optional<uint64_t> id = control.hello(ConnectionRole::kControl, nonce, kInstance);
            ASSERT_TRUE(id && *id != 0) << c.what;
            root = *id;
        }
        if (c.after == Hostile::kCall) {
            // `control` stays open beside the call connection until the end of this round.
            call = RawPeer::connect(kInstance);
            ASSERT_TRUE(call.hello(ConnectionRole::kCall, nonce, "")) << c.what;
            target = &call;
        }
        ASSERT_TRUE(target->send(c.bytes(root))) << c.what;
        ++framesSent;
        // Only the writing side is shut, so the service's own close can still be observed on the
        // reading side.
        if (c.halfClose) ::shutdown(target->fd(), SHUT_WR);
        if (c.mayAnswer) {
            std::optional<runtime::wire::Message> reply = target->readFrame(hwsched::testing::kDefaultWait);
            if (reply) {
                EXPECT_EQ(reply->command, Command::kReply) << c.what;
                EXPECT_NE(reply->status, STATUS_OK) << c.what;
                ++answered;
            } else {
                ++closed;
            }
        } else {
            // A connection left open is recorded as a failure without ending the loop, so the
            // remaining rows still run.
            const bool wasClosed = target->closedWithin(hwsched::testing::kDefaultWait);
            EXPECT_TRUE(wasClosed) << c.what << ": connection not closed";
            closed += wasClosed;
        }
        // Everyone else is still served.
        EXPECT_EQ(echo(binder.get(), 41, &answer), STATUS_OK) << c.what;
        // The service's echo answers its argument plus one.
        EXPECT_EQ(answer, 42) << c.what;
    }

    // The service notices the last closed connections in its own time, hence the wait. When the
    // bound passes, the last stats come back and the checks below report them.
    const std::optional<ServiceStats> after = statsWhen(service, [&](const ServiceStats& s) {
        return s.fds == before->fds && s.rootRefs <= before->rootRefs;
    });
    ASSERT_TRUE(after);
    // When every row passes, closed and answered_with_failure add up to frames_sent.
    printFigures("hostile-frames", {{"cases", static_cast<long>(std::size(cases))},
                                    {"frames_sent", framesSent},
                                    {"closed", closed},
                                    {"answered_with_failure", answered},
                                    {"rss_kib_before", before->rssKiB},
                                    {"rss_kib_after", after->rssKiB},
                                    {"fds_before", before->fds},
                                    {"fds_after", after->fds},
                                    {"root_refs_before", before->rootRefs},
                                    {"root_refs_after", after->rootRefs}});
    EXPECT_EQ(after->fds, before->fds) << after->describe();
    // No reference of a raw peer outlives its connection. (The count may
    // also fall by one: a duplicate lookup of our own is released late.)
    EXPECT_LE(after->rootRefs, before->rootRefs) << after->describe();
    // A new lookup shows that the service can still be found, not just that the proxy held all
    // along still works.
    ndk::SpAIBinder again = findService();
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(echo(again.get(), 1, &answer), STATUS_OK);
    // Nothing was allocated for the lengths claimed: well under one largest frame.
    if (residentMemoryIsMeaningful()) {
        // Both sides are in KiB. The cast keeps the comparison signed, so a service that shrank,
        // giving a negative difference, passes.
        EXPECT_LT(after->rssKiB - before->rssKiB, static_cast<long>(kMaxFrameBody / 1024)) << after->describe();
    }
}

}  // namespace
}  // namespace hwsched::reliability
