// The wire protocol: the decoder on its own, and peers that break the
// protocol on purpose against a real service process.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "echo_service.h"
#include "os/unique_fd.h"
#include "os/unix_socket.h"
#include "parcel/parcel.h"
#include "registry/registry.h"
#include "runtime/peers/identity.h"
#include "runtime/limits.h"
#include "runtime/proxy.h"
#include "runtime/runtime.h"
#include "support/multiprocess.h"
#include "transport/connection.h"
#include "transport/socket_channel.h"
#include "wire/wire.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::MultiProcessTest;
using wire::Command;
using wire::DecodeResult;
using wire::FrameBuilder;
using wire::Message;
using wire::ObjectKind;

// ---------------------------------------------------------------------------
// The decoder

std::vector<uint8_t> frame(Command command, const std::function<void(FrameBuilder&)>& body) {
    // Whatever the callback writes between begin() and finish() becomes the body. Nothing here
    // holds that body against the command's layout, which is what lets the tests below build
    // frames that the decoder must refuse.
    std::vector<uint8_t> out;
    FrameBuilder builder(&out);
    builder.begin(command);
    body(builder);
    builder.finish();
    return out;
}

// A true result leaves the message with views into bytes, so a caller that goes on to read data,
// descriptors or arguments must keep the vector alive. Passing a temporary is fine where just the
// result is looked at.
bool decodes(const std::vector<uint8_t>& bytes, Message* message) {
    return wire::decodeMessage(bytes.data(), bytes.size(), message);
}

void transactionHead(FrameBuilder& b, uint32_t data_size, uint32_t object_count) {
    // The fixed part is target id 7, transaction code 1 and flags 0. The two sizes go out as
    // given, unchecked, so a caller can make them lie about what follows. After the head come the
    // object table entries and then the parcel data.
    b.u64(7);
    b.u32(1);
    b.u32(0);
    b.u32(data_size);
    b.u32(object_count);
}

TEST(WireDecoder, WellFormedFramesDecodeToWhatWasEncoded) {
    // Views point into the frame: it must outlive the message.
    const std::vector<uint8_t> transaction = frame(Command::kTransaction, [](FrameBuilder& b) {
        transactionHead(b, 4, 2);
        b.objectRef(ObjectKind::kSenderObject, 5, "a.IFoo");
        b.objectRef(ObjectKind::kReceiverObject, 9, {});
        b.u32(0xabcd);
    });
    Message message;
    ASSERT_TRUE(decodes(transaction, &message));
    EXPECT_EQ(message.command, Command::kTransaction);
    EXPECT_EQ(message.target, 7u);
    ASSERT_EQ(message.objects.size(), 2u);
    EXPECT_EQ(message.objects[0].descriptor, "a.IFoo");
    EXPECT_EQ(message.objects[1].id, 9u);
    ASSERT_EQ(message.data_size, 4u);
    uint32_t data = 0;
    std::memcpy(&data, message.data, 4);
    EXPECT_EQ(data, 0xabcdu);

    const std::vector<uint8_t> dump = frame(Command::kDump, [](FrameBuilder& b) {
        b.u64(3);
        b.u32(2);
        b.u32(2);
        b.bytes("-a", 2);
        b.u32(0);
    });
    ASSERT_TRUE(decodes(dump, &message));
    ASSERT_EQ(message.args.size(), 2u);
    EXPECT_EQ(message.args[0], "-a");
    EXPECT_EQ(message.args[1], "");

    // A reference passed on, and the two requests about its ticket.
    wire::Ticket ticket;
    for (size_t i = 0; i < wire::kTicketSize; ++i) ticket.bytes[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> passed = frame(Command::kReply, [&](FrameBuilder& b) {
        b.i32(0);
        b.u32(0);
        b.u32(0);
        b.u32(1);
        b.thirdPartyRef(4, hwsched::runtime::processKey(55, 0x1234), 55, ticket);
    });
    ASSERT_TRUE(decodes(passed, &message));
    ASSERT_EQ(message.objects.size(), 1u);
    EXPECT_EQ(message.objects[0].kind, ObjectKind::kThirdPartyObject);
    EXPECT_EQ(message.objects[0].id, 4u);
    EXPECT_EQ(message.objects[0].owner, hwsched::runtime::processKey(55, 0x1234));
    EXPECT_EQ(message.objects[0].owner_pid, 55);
    EXPECT_TRUE(message.objects[0].ticket == ticket);

    const std::vector<uint8_t> notice = frame(Command::kTicketNotice, [&](FrameBuilder& b) {
        b.u64(4);
        b.u64(0x99);
        b.i32(321);
        b.u32(1000);
        b.bytes(ticket.bytes, wire::kTicketSize);
    });
    ASSERT_TRUE(decodes(notice, &message));
    EXPECT_EQ(message.target, 4u);
    EXPECT_EQ(message.holder_key, 0x99u);
    EXPECT_EQ(message.holder_pid, 321);
    EXPECT_EQ(message.holder_uid, 1000u);
    EXPECT_TRUE(message.ticket == ticket);

    const wire::Redemption asked{4, 0x77, ticket};
    for (Command command : {Command::kRedeem, Command::kTicketSpent}) {
        std::vector<uint8_t> redeem;
        wire::buildRedemption(&redeem, command, asked);
        ASSERT_TRUE(decodes(redeem, &message));
        EXPECT_EQ(message.command, command);
        EXPECT_EQ(message.target, 4u);
        EXPECT_EQ(message.issuer, 0x77u);
        EXPECT_TRUE(message.ticket == ticket);
    }
    // A lookup hello of no name that carries a redemption.
    std::vector<uint8_t> redeeming_hello;
    wire::buildHello(&redeeming_hello, wire::ConnectionRole::kControl, 5, {},
                     wire::kTransportShared, &asked);
    ASSERT_TRUE(decodes(redeeming_hello, &message));
    EXPECT_TRUE(message.redeems);
    EXPECT_EQ(message.transports, wire::kTransportShared);
    EXPECT_EQ(message.target, 4u);
    EXPECT_EQ(message.issuer, 0x77u);
    EXPECT_TRUE(message.ticket == ticket);

    // A hello offers transports, or (from a peer that offers none) ends
    // after the name.
    for (bool offers : {true, false}) {
        const std::vector<uint8_t> hello = frame(Command::kHello, [&](FrameBuilder& b) {
            b.u32(wire::kProtocolVersion);
            b.u32(static_cast<uint32_t>(wire::ConnectionRole::kCall));
            b.u64(5);
            b.u32(1);
            b.bytes("n", 1);
            if (offers) b.u32(wire::kTransportShared);
        });
        ASSERT_TRUE(decodes(hello, &message)) << offers;
        EXPECT_FALSE(message.redeems);
        EXPECT_EQ(message.name, "n");
        EXPECT_EQ(message.transports, offers ? wire::kTransportShared : 0u);
    }
}

TEST(WireBuilders, FramesWithoutAParcelDecodeToWhatTheyWereBuiltWith) {
    Message message;
    std::vector<uint8_t> out;
    wire::buildRelease(&out, 11, 3);
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kRelease);
    EXPECT_EQ(message.target, 11u);
    EXPECT_EQ(message.count, 3u);

    out.clear();
    wire::buildDetach(&out);
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kDetach);

    out.clear();
    wire::buildPing(&out, 12);
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kPing);
    EXPECT_EQ(message.target, 12u);

    wire::Ticket ticket;
    ticket.bytes[0] = 0x5a;
    out.clear();
    wire::buildTicketNotice(&out, 14, 0x99, 321, 1000, ticket);
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kTicketNotice);
    EXPECT_EQ(message.target, 14u);
    EXPECT_EQ(message.holder_key, 0x99u);
    EXPECT_EQ(message.holder_pid, 321);
    EXPECT_EQ(message.holder_uid, 1000u);
    EXPECT_TRUE(message.ticket == ticket);

    // A null argument goes as an empty one; one past the size bound is not
    // sent at all.
    const char* args[] = {"-a", nullptr};
    out.clear();
    ASSERT_TRUE(wire::buildDump(&out, 13, args, 2));
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kDump);
    EXPECT_EQ(message.target, 13u);
    EXPECT_EQ(message.args, (std::vector<std::string_view>{"-a", ""}));
    const std::string long_arg(wire::kMaxDumpArgSize + 1, 'x');
    const char* too_long[] = {long_arg.c_str()};
    out.clear();
    EXPECT_FALSE(wire::buildDump(&out, 13, too_long, 1));
}

TEST(WireBuilders, FramesWithAParcelDecodeToWhatTheyWereBuiltWith) {
    // The parcel's data goes after the object table; appended here, where the
    // runtime sends it from the parcel's storage.
    const uint32_t data = 0xfeed;
    Message message;
    std::vector<uint8_t> out;
    FrameBuilder transaction(&out);
    wire::beginTransaction(transaction, 21, 3, FLAG_ONEWAY, sizeof(data), 1);
    transaction.objectRef(ObjectKind::kSenderObject, 5, "a.IFoo");
    transaction.bytes(&data, sizeof(data));
    transaction.finish();
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kTransaction);
    EXPECT_EQ(message.target, 21u);
    EXPECT_EQ(message.code, 3u);
    EXPECT_EQ(message.flags, static_cast<uint32_t>(FLAG_ONEWAY));
    ASSERT_EQ(message.objects.size(), 1u);
    EXPECT_EQ(message.objects[0].descriptor, "a.IFoo");
    ASSERT_EQ(message.data_size, sizeof(data));
    EXPECT_EQ(std::memcmp(message.data, &data, sizeof(data)), 0);

    out.clear();
    FrameBuilder reply(&out);
    wire::beginReply(reply, sizeof(data), 1);
    reply.objectRef(ObjectKind::kReceiverObject, 9, {});
    reply.bytes(&data, sizeof(data));
    reply.finish();
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kReply);
    EXPECT_EQ(message.status, STATUS_OK);
    ASSERT_EQ(message.objects.size(), 1u);
    EXPECT_EQ(message.objects[0].id, 9u);
    ASSERT_EQ(message.data_size, sizeof(data));

    out.clear();
    wire::buildStatusReply(&out, STATUS_PERMISSION_DENIED);
    ASSERT_TRUE(decodes(out, &message));
    EXPECT_EQ(message.command, Command::kReply);
    EXPECT_EQ(message.status, STATUS_PERMISSION_DENIED);
    EXPECT_TRUE(message.objects.empty());
    EXPECT_EQ(message.data_size, 0u);
}

TEST(WireDecoder, HeaderIsJudgedAsSoonAsItsBytesAreThere) {
    const std::vector<uint8_t> good = frame(Command::kPing, [](FrameBuilder& b) { b.u64(1); });
    wire::FrameHeader header{};
    size_t size = 0;
    // Every proper prefix of a good frame, from no bytes at all to all but the last, must ask for
    // more. A complete header is not enough for kFrame: the body has to be there as well.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_EQ(wire::decodeFrameHeader(good.data(), cut, &header, &size), DecodeResult::kNeedMore)
                << cut;
    }
    EXPECT_EQ(wire::decodeFrameHeader(good.data(), good.size(), &header, &size), DecodeResult::kFrame);
    // The size given back covers header and body together, so a reader can drop exactly that many
    // bytes to reach the next frame.
    EXPECT_EQ(size, good.size());

    // Each case spoils one header field in a fresh copy of the good ping. By offset, the magic is
    // at 0, the command at 4, the reserved bits at 6 and the body length at 8.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
            {"wrong magic", [](std::vector<uint8_t>& f) { f[0] ^= 0xff; }},
            {"unknown command", [](std::vector<uint8_t>& f) { f[4] = 99; }},
            {"reserved bits set", [](std::vector<uint8_t>& f) { f[6] = 1; }},
            {"body larger than any frame",
             [](std::vector<uint8_t>& f) {
                 // One more than the largest body allowed. The answer must be kMalformed and not
                 // kNeedMore, although far fewer bytes are present than the length promises;
                 // otherwise a reader would go on waiting, and growing its buffer, on the word of
                 // the peer.
                 const uint32_t huge = wire::kMaxFrameBody + 1;
                 std::memcpy(f.data() + 8, &huge, 4);
             }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        EXPECT_EQ(wire::decodeFrameHeader(bad.data(), bad.size(), &header, &size),
                  DecodeResult::kMalformed)
                << c.name;
    }
    // A wrong magic needs no more than its first byte to be refused.
    const uint8_t stray = 'G';
    EXPECT_EQ(wire::decodeFrameHeader(&stray, 1, &header, &size), DecodeResult::kMalformed);
}

TEST(WireDecoder, BodiesThatBreakTheirLayoutOrTheLimitsAreRefused) {
    const std::string long_descriptor(wire::kMaxDescriptorSize + 1, 'd');
    struct Case {
        const char* name;
        Command command;
        std::function<void(FrameBuilder&)> body;
    } cases[] = {
            {"data longer than the body", Command::kTransaction,
             [](FrameBuilder& b) { transactionHead(b, 100, 0); }},
            {"data larger than a transaction", Command::kReply,
             [](FrameBuilder& b) {
                 b.i32(0);
                 b.u32(0);
                 b.u32(wire::kMaxTransactionSize + 1);
                 b.u32(0);
             }},
            {"too many objects", Command::kTransaction,
             [](FrameBuilder& b) { transactionHead(b, 0, wire::kMaxObjectsPerTransaction + 1); }},
            {"object count beyond the body", Command::kTransaction,
             [](FrameBuilder& b) { transactionHead(b, 0, 3); }},
            {"null entry in an object table", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kNull, 0, {});
             }},
            {"object id zero", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kSenderObject, 0, "x");
             }},
            {"unknown object kind", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.u32(7);
                 b.u32(0);
                 b.u64(1);
             }},
            {"descriptor too long", Command::kTransaction,
             [&](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kSenderObject, 1, long_descriptor);
             }},
            {"descriptor on a receiver's object", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kReceiverObject, 1, "x");
             }},
            {"trailing bytes", Command::kPing,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u32(0);
             }},
            {"truncated field", Command::kRelease, [](FrameBuilder& b) { b.u32(1); }},
            {"release of nothing", Command::kRelease,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u32(0);
                 b.u32(0);
             }},
            {"too many dump arguments", Command::kDump,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u32(wire::kMaxDumpArgs + 1);
             }},
            {"hello with an unknown role", Command::kHello,
             [](FrameBuilder& b) {
                 b.u32(wire::kProtocolVersion);
                 b.u32(9);
                 b.u64(1);
                 b.u32(0);
             }},
            {"hello with a name too long", Command::kHello,
             [](FrameBuilder& b) {
                 b.u32(wire::kProtocolVersion);
                 b.u32(1);
                 b.u64(1);
                 b.u32(wire::kMaxNameSize + 1);
             }},
            {"hello offering an unknown transport", Command::kHello,
             [](FrameBuilder& b) {
                 b.u32(wire::kProtocolVersion);
                 b.u32(1);
                 b.u64(1);
                 b.u32(0);
                 b.u32(wire::kTransportShared << 1);
             }},
            {"hello with a cut transports field", Command::kHello,
             [](FrameBuilder& b) {
                 b.u32(wire::kProtocolVersion);
                 b.u32(1);
                 b.u64(1);
                 b.u32(0);
                 b.bytes("\x01", 1);
             }},
            {"hello reply taking an unknown transport", Command::kHelloReply,
             [](FrameBuilder& b) {
                 b.i32(0);
                 b.u32(wire::kTransportShared << 1);
                 b.u64(1);
                 b.objectRef(ObjectKind::kNull, 0, {});
             }},
            {"root that names the receiver's object", Command::kHelloReply,
             [](FrameBuilder& b) {
                 b.i32(0);
                 b.u32(0);
                 b.u64(1);
                 b.objectRef(ObjectKind::kReceiverObject, 1, {});
             }},
            {"root that names a third process's object", Command::kHelloReply,
             [](FrameBuilder& b) {
                 b.i32(0);
                 b.u32(0);
                 b.u64(1);
                 b.thirdPartyRef(1, hwsched::runtime::processKey(3, 2), 3, {});
             }},
            {"third-party reference with no owner", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.thirdPartyRef(1, 0, 3, {});
             }},
            {"third-party reference with no owner pid", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.thirdPartyRef(1, hwsched::runtime::processKey(3, 2), 0, {});
             }},
            {"third-party reference whose owner pid is not its key's", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.thirdPartyRef(1, hwsched::runtime::processKey(3, 2), 4, {});
             }},
            {"third-party reference with reserved bits set", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kThirdPartyObject, 1, {});
                 b.u64(2);
                 b.i32(3);
                 b.u32(1);
                 b.bytes(wire::Ticket{}.bytes, wire::kTicketSize);
             }},
            {"third-party reference cut short", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kThirdPartyObject, 1, {});
                 b.u64(2);
             }},
            {"descriptor on a third-party reference", Command::kTransaction,
             [](FrameBuilder& b) {
                 transactionHead(b, 0, 1);
                 b.objectRef(ObjectKind::kThirdPartyObject, 1, "x");
                 b.u64(2);
                 b.bytes(wire::Ticket{}.bytes, wire::kTicketSize);
             }},
            {"ticket for no holder", Command::kTicketNotice,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u64(0);
                 b.i32(1);
                 b.u32(0);
                 b.bytes(wire::Ticket{}.bytes, wire::kTicketSize);
             }},
            {"notice without its ticket", Command::kTicketNotice,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u64(2);
                 b.i32(1);
                 b.u32(0);
             }},
            {"ticket cut short", Command::kRedeem,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u64(2);
                 b.u64(0);
             }},
            {"redemption of no issuer", Command::kTicketSpent,
             [](FrameBuilder& b) {
                 b.u64(1);
                 b.u64(0);
                 b.bytes(wire::Ticket{}.bytes, wire::kTicketSize);
             }},
            {"redemption in a hello that names an instance", Command::kHello,
             [](FrameBuilder& b) {
                 b.u32(wire::kProtocolVersion);
                 b.u32(static_cast<uint32_t>(wire::ConnectionRole::kControl));
                 b.u64(5);
                 b.u32(1);
                 b.bytes("n", 1);
                 b.u32(0);
                 b.u64(1);
                 b.u64(2);
                 b.bytes(wire::Ticket{}.bytes, wire::kTicketSize);
             }},
            {"redemption in a call hello", Command::kHello,
             [](FrameBuilder& b) {
                 b.u32(wire::kProtocolVersion);
                 b.u32(static_cast<uint32_t>(wire::ConnectionRole::kCall));
                 b.u64(5);
                 b.u32(0);
                 b.u32(0);
                 b.u64(1);
                 b.u64(2);
                 b.bytes(wire::Ticket{}.bytes, wire::kTicketSize);
             }},
    };
    for (const Case& c : cases) {
        Message message;
        EXPECT_FALSE(decodes(frame(c.command, c.body), &message)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// A connection over a socketpair, in one process

TEST(ConnectionOverSocketPair, FramesComeWholeHoweverTheBytesArriveAndADescriptorGoesAlong) {
    os::Result<os::SocketPair> pair = os::socketPair();
    ASSERT_TRUE(pair.ok());
    // One end stays a bare socket, so that the test decides how the bytes are cut up. The other
    // end goes to the Connection under test.
    os::UniqueFd writer = std::move(pair->first);
    Connection reader(makeSocketChannel(std::move(pair->second)));

    const std::vector<uint8_t> ping = frame(Command::kPing, [](FrameBuilder& b) { b.u64(1); });
    // Larger than the connection's first buffer, so that it must grow.
    std::vector<uint8_t> payload(100000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> big = frame(Command::kTransaction, [&](FrameBuilder& b) {
        transactionHead(b, static_cast<uint32_t>(payload.size()), 0);
        b.bytes(payload.data(), payload.size());
    });
    std::vector<uint8_t> stream = ping;
    stream.insert(stream.end(), big.begin(), big.end());

    // Dribbled in pieces of 7 bytes by another thread.
    std::thread dribble([&] {
        // Seven does not line up with the four-byte and eight-byte fields, so pieces end in the
        // middle of a field and run across the border between the two frames. The last piece may
        // be shorter. A separate thread sends them because the socket need not hold the whole
        // stream while nobody reads.
        for (size_t at = 0; at < stream.size(); at += 7) {
            iovec piece{stream.data() + at, std::min<size_t>(7, stream.size() - at)};
            if (os::sendMessage(writer.get(), &piece, 1) != STATUS_OK) return;
        }
    });
    Message message;
    ASSERT_EQ(reader.readFrame(true), ReadResult::kFrame);
    ASSERT_TRUE(wire::decodeMessage(reader.frame(), reader.frameSize(), &message));
    EXPECT_EQ(message.command, Command::kPing);
    ASSERT_EQ(reader.readFrame(true), ReadResult::kFrame);
    ASSERT_TRUE(wire::decodeMessage(reader.frame(), reader.frameSize(), &message));
    ASSERT_EQ(message.data_size, payload.size());
    // The message points into the reader's buffer, so the bytes are compared before the next
    // readFrame(), which may reuse or move that buffer.
    EXPECT_EQ(std::memcmp(message.data, payload.data(), payload.size()), 0);
    dribble.join();
    // With the sender joined, all its bytes have been read. kNoFrame shows that the two frames
    // were cut at the right places with nothing left over.
    EXPECT_EQ(reader.readFrame(false), ReadResult::kNoFrame);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd pipe_read(fds[0]), pipe_write(fds[1]);
    const std::vector<uint8_t> dump = frame(Command::kDump, [](FrameBuilder& b) {
        b.u64(1);
        b.u32(0);
    });
    iovec whole{const_cast<uint8_t*>(dump.data()), dump.size()};
    // The descriptor stays owned by pipe_write. The kernel gives the receiver a new descriptor for
    // the same pipe, so both ends close their own.
    const int passed = pipe_write.get();
    ASSERT_EQ(os::sendMessage(writer.get(), &whole, 1, &passed, 1), STATUS_OK);
    ASSERT_EQ(reader.readFrame(true), ReadResult::kFrame);
    os::UniqueFd received = reader.takeReceivedFd();
    ASSERT_TRUE(received.valid());
    // A byte written to the received descriptor and read from the pipe shows that it is the same
    // pipe, not merely some valid descriptor.
    ASSERT_EQ(::write(received.get(), "!", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(pipe_read.get(), &byte, 1), 1);
    EXPECT_EQ(byte, '!');

    const uint8_t garbage[] = {'x', 'y'};
    iovec bad{const_cast<uint8_t*>(garbage), sizeof(garbage)};
    ASSERT_EQ(os::sendMessage(writer.get(), &bad, 1), STATUS_OK);
    // Two bytes are less than a header, yet this blocking read must return: the first byte already
    // fails the magic. If the reader waited for a full header, the test would hang here.
    EXPECT_EQ(reader.readFrame(true), ReadResult::kMalformed);
}

std::vector<uint8_t> patterned(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // i * 13 alone repeats after 256 bytes, and i >> 8 shifts each block by one, so data moved by
    // a whole block still shows. With seed 1, byte 0 is 1, byte 1 is 14, and byte 256 is 1 + 3328
    // + 1, which wraps to 2.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return bytes;
}

std::vector<uint8_t> transactionOf(const std::vector<uint8_t>& payload) {
    return frame(Command::kTransaction, [&](FrameBuilder& b) {
        transactionHead(b, static_cast<uint32_t>(payload.size()), 0);
        b.bytes(payload.data(), payload.size());
    });
}

// A frame's storage goes to the caller only when nothing follows the frame,
// keeps the frame's bytes where they were, and the frames after it (into
// fresh storage, then into storage given back) arrive whole.
TEST(ConnectionOverSocketPair, FrameStorageIsTakenOnlyWhenNothingFollowsAndLaterFramesStayWhole) {
    os::Result<os::SocketPair> pair = os::socketPair();
    ASSERT_TRUE(pair.ok());
    os::UniqueFd writer = std::move(pair->first);
    Connection reader(makeSocketChannel(std::move(pair->second)));
    auto sendAll = [&](const std::vector<std::vector<uint8_t>>& frames, int fd = -1) {
        // The frames are joined and go out in one call, so that the reader can find several in its
        // buffer at once. A descriptor, if there is one, travels with that same call; an fd of -1
        // means none.
        std::vector<uint8_t> stream;
        for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
        iovec whole{stream.data(), stream.size()};
        return os::sendMessage(writer.get(), &whole, 1, fd >= 0 ? &fd : nullptr,
                               fd >= 0 ? 1 : 0) == STATUS_OK;
    };
    // A frame, waiting for its bytes within a bound (a lost byte must fail
    // the test, not hang it).
    auto readWithin = [&] {
        for (;;) {
            const ReadResult read = reader.readFrame(false);
            if (read != ReadResult::kNoFrame) return read == ReadResult::kFrame;
            // The bound runs anew for each wait, so it limits how long the stream may stay silent,
            // not how long the whole frame may take. A closed or malformed stream ends the loop
            // above at once with false.
            if (!reader.waitReadable(static_cast<int>(hwsched::testing::kDefaultWait.count()))) {
                return false;
            }
        }
    };
    auto readPayload = [&](std::vector<uint8_t>* out) {
        Message message;
        if (!readWithin() || !wire::decodeMessage(reader.frame(), reader.frameSize(), &message)) {
            return false;
        }
        // The payload is copied out, so that it can be compared after the connection has read on
        // or given its storage away.
        out->assign(message.data, message.data + message.data_size);
        return true;
    };

    // Two frames in one send, with a descriptor: the first is followed, the
    // second is last.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd pipe_read(fds[0]), pipe_write(fds[1]);
    const std::vector<uint8_t> first = patterned(5000, 1), second = patterned(9000, 2);
    ASSERT_TRUE(sendAll({transactionOf(first), transactionOf(second)}, pipe_write.get()));
    std::vector<uint8_t> got;
    ASSERT_TRUE(readPayload(&got));
    EXPECT_EQ(got, first);
    parcel::Bytes storage;
    // The second frame's bytes lie in the same storage, so giving it away now would lose them. The
    // refusal must leave them buffered, which the read after it confirms.
    EXPECT_FALSE(reader.takeFrameStorage(&storage));
    EXPECT_TRUE(reader.hasMoreBuffered());
    ASSERT_TRUE(readPayload(&got));
    EXPECT_EQ(got, second);
    // Taken down before the storage leaves the connection, because the checks below compare these
    // with the storage and decode through the old pointer.
    const uint8_t* frame_at = reader.frame();
    const size_t frame_size = reader.frameSize();
    ASSERT_TRUE(reader.takeFrameStorage(&storage));
    EXPECT_FALSE(reader.hasMoreBuffered());
    ASSERT_GE(storage.size(), frame_size);
    // The storage ends exactly where the frame ends, though other bytes may lie before it. A taker
    // can therefore find the frame by counting back its size from the end.
    EXPECT_EQ(storage.data() + storage.size() - frame_size, frame_at);
    Message taken;
    // Decoding through the pointer from before the handover shows that the bytes did not move: the
    // storage changed owner and was not copied.
    ASSERT_TRUE(wire::decodeMessage(frame_at, frame_size, &taken));
    EXPECT_EQ(std::vector<uint8_t>(taken.data, taken.data + taken.data_size), second);
    EXPECT_FALSE(reader.takeFrameStorage(&storage)) << "nothing is left to take";
    // The descriptor stays with the connection, whoever took the bytes.
    os::UniqueFd received = reader.takeReceivedFd();
    ASSERT_TRUE(received.valid());
    ASSERT_EQ(::write(received.get(), "!", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(pipe_read.get(), &byte, 1), 1);

    // Into fresh storage: a frame larger than the first buffer, then one in
    // the storage given back to the thread's spares (a smaller frame, so
    // that stale bytes past it would show).
    const std::vector<uint8_t> large = patterned(150000, 3), small = patterned(4100, 4);
    // More than a socket's buffer may hold at once: sent by another thread.
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = sendAll({transactionOf(large)}); });
    ASSERT_TRUE(readPayload(&got));
    sender.join();
    ASSERT_TRUE(sent.load());
    EXPECT_EQ(got, large);
    ASSERT_TRUE(reader.takeFrameStorage(&storage));
    // Hands the 150000-byte frame's storage back, still full of its old pattern. The next frame
    // has a payload of 4100 bytes, so a reader that misjudged where new bytes end would take old
    // ones for the ping behind it.
    parcel::keepSpare(storage);
    ASSERT_TRUE(sendAll({transactionOf(small),
                         frame(Command::kPing, [](FrameBuilder& b) { b.u64(5); })}));
    ASSERT_TRUE(readPayload(&got));
    EXPECT_EQ(got, small);
    Message ping;
    ASSERT_TRUE(readWithin());
    ASSERT_TRUE(wire::decodeMessage(reader.frame(), reader.frameSize(), &ping));
    EXPECT_EQ(ping.command, Command::kPing);
    EXPECT_EQ(ping.target, 5u);
    EXPECT_EQ(reader.readFrame(false), ReadResult::kNoFrame);

    // Frames past the kept size: the second grows into the first one's
    // storage, kept as a large spare (a smaller frame, so that stale bytes
    // would show), and reads no further than its own end: the descriptor
    // sent with the frame behind it stays with that one.
    const std::vector<uint8_t> huge = patterned(700000, 5), big = patterned(600000, 6);
    std::thread huge_sender([&] { sent = sendAll({transactionOf(huge)}); });
    ASSERT_TRUE(readPayload(&got));
    huge_sender.join();
    ASSERT_TRUE(sent.load());
    EXPECT_EQ(got, huge);
    ASSERT_TRUE(reader.takeFrameStorage(&storage));
    parcel::keepSpare(storage);
    // Makes sure that a large spare really is held. Without this the next frame could land in
    // fresh storage and the reuse would go untested.
    ASSERT_GT(parcel::largeSparesHeld(), 0u);
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd second_read(fds[0]), second_write(fds[1]);
    std::thread big_sender([&] {
        // Two separate sends, in this order: the ping with its descriptor goes out once the whole
        // big frame has been sent. A reader that asked for more than the rest of the big frame
        // could pick up the ping's descriptor along with it.
        sent = sendAll({transactionOf(big)}) &&
               sendAll({frame(Command::kPing, [](FrameBuilder& b) { b.u64(6); })},
                       second_write.get());
    });
    ASSERT_TRUE(readPayload(&got));
    EXPECT_EQ(got, big);
    EXPECT_FALSE(reader.takeReceivedFd().valid());
    ASSERT_TRUE(readWithin());
    big_sender.join();
    ASSERT_TRUE(sent.load());
    ASSERT_TRUE(wire::decodeMessage(reader.frame(), reader.frameSize(), &ping));
    EXPECT_EQ(ping.target, 6u);
    EXPECT_TRUE(reader.takeReceivedFd().valid());
}

TEST(ConnectionOverSocketPair, PeerThatClosesEndsTheStreamAndShutdownWakesAReader) {
    os::Result<os::SocketPair> pair = os::socketPair();
    ASSERT_TRUE(pair.ok());
    Connection reader(makeSocketChannel(std::move(pair->second)));
    std::atomic<int> result{-1};
    std::thread blocked([&] { result = static_cast<int>(reader.readFrame(true)); });
    // Nothing makes the thread reach readFrame() first, and nothing needs to: a shutdown before
    // the read must end it just as one during the read does. Without the wake-up, the join below
    // would hang.
    reader.shutdown();
    blocked.join();
    EXPECT_EQ(result.load(), static_cast<int>(ReadResult::kClosed));
    pair->first.reset();
    // The peer is now gone as well, and a further read reports the end again instead of blocking.
    EXPECT_EQ(reader.readFrame(true), ReadResult::kClosed);
}

// ---------------------------------------------------------------------------
// Peers that break the protocol

HWSCHED_TEST_ROLE(protocol_echo_service) {
    ndk::SpAIBinder echo = makeEcho();
    // The service is registered before it reports ready, so a test that has seen the report can
    // look the name up without waiting.
    if (AServiceManager_addService(echo.get(), kEchoInstance) != EX_NONE) return 2;
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    // The main thread stays here, which keeps the process and the echo object alive while pool
    // threads serve the calls. The loop ends when there is no further command to read.
    while (std::optional<std::string> command = hwsched::testing::readCommand()) {
        if (*command == "peers") hwsched::testing::report(std::to_string(Runtime::get().peerCount()));
    }
    return 0;
}

// A hand-driven connection to the service.
class RawPeer {
  public:
    explicit RawPeer(os::UniqueFd socket) : socket_(std::move(socket)) {}

    // Sends the bytes as they are, without looking at them, so a test can send garbage or part of
    // a frame. False means that the send failed, for example because the service has closed the
    // connection.
    bool send(const std::vector<uint8_t>& bytes) {
        iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        return os::sendMessage(socket_.get(), &iov, 1) == STATUS_OK;
    }

    // The next frame, or nothing at the end of the stream or the bound.
    std::optional<std::vector<uint8_t>> receive() {
        for (;;) {
            wire::FrameHeader header{};
            size_t size = 0;
            const DecodeResult result =
                    wire::decodeFrameHeader(pending_.data(), pending_.size(), &header, &size);
            if (result == DecodeResult::kMalformed) return std::nullopt;
            if (result == DecodeResult::kFrame) {
                // One read may bring more than one frame. The first is cut off and returned, and
                // the rest stays in pending_ for the next call.
                std::vector<uint8_t> frame(pending_.begin(), pending_.begin() + size);
                pending_.erase(pending_.begin(), pending_.begin() + size);
                return frame;
            }
            if (!hwsched::testing::waitReadable(socket_.get())) return std::nullopt;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
            if (n <= 0) return std::nullopt;
            pending_.insert(pending_.end(), buffer, buffer + n);
        }
    }

    // True when the service ends the connection within the bound.
    bool closedByService() {
        // Frames that the service still sends are read and dropped, so the end is found behind
        // them. An error from recv(), such as a reset, counts as closed too; silence past the
        // bound does not.
        for (;;) {
            if (!hwsched::testing::waitReadable(socket_.get())) return false;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
            if (n <= 0) return true;
        }
    }

  private:
    os::UniqueFd socket_;
    // Bytes received but not yet handed out as a frame, with the oldest first. They carry over
    // from one receive() to the next.
    std::vector<uint8_t> pending_;
};

std::vector<uint8_t> hello(wire::ConnectionRole role, uint64_t nonce, const std::string& name) {
    // The body stops after the name, so this peer offers no transports. The nonce stands for the
    // process: connections that carry the same one belong to one peer.
    return frame(Command::kHello, [&](FrameBuilder& b) {
        b.u32(wire::kProtocolVersion);
        b.u32(static_cast<uint32_t>(role));
        b.u64(nonce);
        b.u32(static_cast<uint32_t>(name.size()));
        b.bytes(name.data(), name.size());
    });
}

class BrokenPeers : public MultiProcessTest {
  protected:
    void SetUp() override {
        MultiProcessTest::SetUp();
        service_ = spawnReady("protocol_echo_service");
        ASSERT_NE(service_, nullptr);
        // checkService does not wait for a name to appear, so the lookup has to follow
        // spawnReady(). The result is the well-behaved client, against which the tests check that
        // the service still works.
        echo_ = ndk::SpAIBinder(AServiceManager_checkService(kEchoInstance));
        ASSERT_NE(echo_.get(), nullptr);
    }

    RawPeer connectRaw() {
        // Opens a socket to the service without saying hello; what goes over it is up to the test.
        // A failed connect is recorded and leaves a peer without a socket. EXPECT is used because
        // ASSERT needs a function that returns void.
        os::Result<registry::Registry> registry = registry::Registry::openAt(registryDir());
        EXPECT_TRUE(registry.ok());
        os::Result<os::UniqueFd> socket = registry->connect(kEchoInstance);
        EXPECT_TRUE(socket.ok());
        return RawPeer(socket.ok() ? socket.take() : os::UniqueFd());
    }

    void expectServiceAnswers() {
        // Starts as an error, so the check below passes only if the call really sets it to
        // STATUS_OK.
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        EXPECT_EQ(callEcho(echo_.get(), 1, &status), 2);
        EXPECT_EQ(status, STATUS_OK);
    }

    // How many peers the service keeps a record of.
    std::optional<int> servicePeers() {
        // The question goes over the child's line channel, not over the protocol, so asking does
        // not itself add a connection to the count.
        if (!service_->sendLine("peers")) return std::nullopt;
        std::optional<std::string> line = service_->readLine();
        if (!line) return std::nullopt;
        return std::stoi(*line);
    }

    // A raw peer's two connections, as a runtime opens them: control (its
    // hello asks for the echo root, whose id is root) and call.
    struct RawSession {
        RawPeer control;
        RawPeer calls;
        uint64_t root;
    };
    std::optional<RawSession> openSession(uint64_t nonce) {
        RawPeer control = connectRaw();
        Message reply;
        std::optional<std::vector<uint8_t>> greeting;
        // Order matters in this chain: the greeting must have arrived before it is decoded, and it
        // must decode before the root is looked at. The root has to be an object of the service's
        // own, since its id is used as a call target later.
        if (!control.send(hello(wire::ConnectionRole::kControl, nonce, kEchoInstance)) ||
            !(greeting = control.receive()) || !decodes(*greeting, &reply) ||
            reply.root.kind != ObjectKind::kSenderObject) {
            ADD_FAILURE() << "no control session";
            return std::nullopt;
        }
        RawPeer calls = connectRaw();
        // The same nonce ties this connection to the control session above, and the name is empty
        // because the lookup is already done. The answer is waited for but its content is not
        // examined.
        if (!calls.send(hello(wire::ConnectionRole::kCall, nonce, "")) || !calls.receive()) {
            ADD_FAILURE() << "no call connection";
            return std::nullopt;
        }
        return RawSession{std::move(control), std::move(calls), reply.root.id};
    }

    hwsched::testing::ChildProcess* service_ = nullptr;
    ndk::SpAIBinder echo_;
};

TEST_F(BrokenPeers, RefusedLookupsLeaveNoPeerRecordBehind) {
    // Makes this process's own connections first. Otherwise its record could appear after the
    // count was taken and look like one left behind by a refused lookup.
    expectServiceAnswers();
    const std::optional<int> before = servicePeers();
    ASSERT_TRUE(before);
    // Sixteen different nonces stand for sixteen processes. With a single nonce, a leak would add
    // one record at most.
    for (uint64_t nonce = 0x7000; nonce < 0x7000 + 16; ++nonce) {
        RawPeer raw = connectRaw();
        ASSERT_TRUE(raw.send(hello(wire::ConnectionRole::kControl, nonce, "hwsched.test.INone/default")));
        std::optional<std::vector<uint8_t>> answer = raw.receive();
        ASSERT_TRUE(answer);
        Message message;
        ASSERT_TRUE(decodes(*answer, &message));
        // The refusal comes as a proper reply with a status, not as a closed connection, so a
        // client can tell a missing name from a dead service.
        EXPECT_EQ(message.status, STATUS_NAME_NOT_FOUND);
    }
    EXPECT_EQ(servicePeers(), before);
    expectServiceAnswers();
}

TEST_F(BrokenPeers, MalformedFrameLosesOnlyItsOwnConnection) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> lying_length = hello(wire::ConnectionRole::kControl, 42, "");
    const uint32_t huge = wire::kMaxFrameBody + 1;
    // Offset 8 holds the body length. The rest is a sound hello, so the length alone is what the
    // service can object to.
    std::memcpy(lying_length.data() + 8, &huge, 4);
    std::vector<uint8_t> not_a_hello = frame(Command::kPing, [](FrameBuilder& b) { b.u64(1); });
    const Case cases[] = {
            {"bytes that are no frame", {'G', 'E', 'T', ' ', '/', '\n'}},
            {"a length that lies", lying_length},
            {"a first frame that is no hello", not_a_hello},
    };
    for (const Case& c : cases) {
        RawPeer raw = connectRaw();
        ASSERT_TRUE(raw.send(c.bytes)) << c.name;
        EXPECT_TRUE(raw.closedByService()) << c.name;
        expectServiceAnswers();
    }
}

TEST_F(BrokenPeers, PeerThatStopsInTheMiddleOfAFrameLosesItsConnectionAndOthersAreServed) {
    RawPeer silent = connectRaw();  // never says hello
    RawPeer stalled = connectRaw();
    const std::vector<uint8_t> greeting = hello(wire::ConnectionRole::kControl, 43, kEchoInstance);
    ASSERT_TRUE(stalled.send(greeting));
    ASSERT_TRUE(stalled.receive());
    const std::vector<uint8_t> release = frame(Command::kRelease, [](FrameBuilder& b) {
        b.u64(1);
        b.u32(1);
        b.u32(0);
    });
    // Ten bytes end halfway through the length field at offset 8, so the service holds a header
    // that it cannot finish reading. The hello before it was answered, so this peer stalls as an
    // accepted one, unlike the silent one.
    ASSERT_TRUE(stalled.send(std::vector<uint8_t>(release.begin(), release.begin() + 10)));

    // Calls made while both bad peers are still connected must be answered; a service that blocked
    // on the half frame would fail here.
    for (int i = 0; i < 20; ++i) expectServiceAnswers();
    EXPECT_TRUE(stalled.closedByService());
    EXPECT_TRUE(silent.closedByService());
    expectServiceAnswers();
}

TEST_F(BrokenPeers, ConnectionsPastTheLimitAreRefusedWithAStatusAndTheServiceGoesOn) {
    expectServiceAnswers();  // this thread's call connection exists from here on
    // Each raw peer says hello, so the stall sweep leaves it alone.
    std::vector<RawPeer> peers;
    std::optional<int32_t> refusal;
    // Connections that this process already holds count toward the limit, so the refusal may come
    // before the full number. The margin of 8 keeps the loop finite if no refusal comes, and the
    // check after it then fails.
    for (uint32_t i = 0; i < kMaxAcceptedConnections + 8 && !refusal; ++i) {
        RawPeer raw = connectRaw();
        // A refused connection may be closed before the hello is sent; the
        // refusal is there to read all the same.
        (void)raw.send(hello(wire::ConnectionRole::kControl, 0x1000 + i, ""));
        std::optional<std::vector<uint8_t>> answer = raw.receive();
        Message message;
        if (!answer || !decodes(*answer, &message)) break;
        if (message.status != STATUS_OK) refusal = message.status;
        // The refused peer is stored as well, which is why the size check below allows one more
        // than the limit. Keeping the accepted ones open is what holds the service full.
        peers.push_back(std::move(raw));
    }
    EXPECT_EQ(refusal, std::optional<int32_t>(STATUS_WOULD_BLOCK));
    EXPECT_LE(peers.size(), kMaxAcceptedConnections + 1);
    // Connections made before go on; a new one is refused with the status,
    // not taken for a death.
    expectServiceAnswers();
    binder_status_t status = STATUS_OK;
    // Call connections belong to threads, so a new thread has to open one and meets the limit,
    // while this thread goes on using the one it has.
    std::thread([&] { callEcho(echo_.get(), 1, &status); }).join();
    EXPECT_EQ(status, STATUS_WOULD_BLOCK);
    EXPECT_TRUE(AIBinder_isAlive(echo_.get()));

    // Room again once they go.
    peers.clear();
    // The service counts a connection free once it has read its end: a new
    // thread's call is refused until then, and served after.
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + hwsched::testing::kDefaultWait;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        // Each try needs a new thread for a new connection. The join comes before served and
        // status are read, so neither is touched by two threads at once.
        std::thread([&] { served = callEcho(echo_.get(), 1, &status) == 2; }).join();
        // STATUS_WOULD_BLOCK means that the service has not yet noticed the closed peers. Another
        // status will not pass with time, so the loop gives up and the check below reports it.
        if (!served && status != STATUS_WOULD_BLOCK) break;
    }
    EXPECT_TRUE(served);
}

TEST_F(BrokenPeers, OneWaysOnACallConnectionPastTheQueueBoundCostThatConnection) {
    std::optional<RawSession> session = openSession(0x6eed);
    ASSERT_TRUE(session);
    RawPeer& calls = session->calls;
    const uint64_t root = session->root;

    auto oneWay = [&](transaction_code_t code, const std::vector<int32_t>& values) {
        // The same head as transactionHead() writes, but with the real root id, a chosen code and
        // the one-way flag. The data is bare 32-bit integers: {9, sequence} makes a data size of 8
        // and no objects.
        return frame(Command::kTransaction, [&](FrameBuilder& b) {
            b.u64(root);
            b.u32(code);
            b.u32(FLAG_ONEWAY);
            b.u32(static_cast<uint32_t>(values.size() * sizeof(int32_t)));
            b.u32(0);
            for (int32_t value : values) b.i32(value);
        });
    };
    // The first holds the object's one-way queue for good; the rest queue
    // behind it, on a connection that the service does not pause.
    ASSERT_TRUE(calls.send(oneWay(kBlock, {})));
    // Waits until the service says that it is inside the blocking call. Before that, the calls
    // sent next could run instead of piling up.
    ASSERT_EQ(service_->readLine(), std::optional<std::string>("blocked"));
    for (int32_t sequence = 0; sequence < static_cast<int32_t>(kMaxQueuedOneWayPerPeer) + 8; ++sequence) {
        // The service may close the connection while these are still being sent, and a send that
        // fails is then the expected outcome, not an error.
        if (!calls.send(oneWay(kRecord, {9, sequence}))) break;  // closed already
    }
    EXPECT_TRUE(calls.closedByService());
    // The root's one-way queue is still held, yet a two-way call from another peer gets its
    // answer: the cost falls on the one connection.
    expectServiceAnswers();
}

// What came back for a hand-made kPassBack.
struct PassBackResult {
    // Starts as an error that matches neither expected status, so a missing or undecodable answer
    // cannot pass for a reply.
    int32_t status = STATUS_UNKNOWN_ERROR;
    std::vector<wire::ObjectRef> objects;
};

TEST_F(BrokenPeers, ObjectReferenceThePeerWasNotGivenFailsTheReadWithBadValue) {
    std::optional<RawSession> session = openSession(0x5eed);
    ASSERT_TRUE(session);
    RawPeer& calls = session->calls;
    const uint64_t root = session->root;

    // An object the service gave to another peer (this process's runtime).
    ndk::ScopedAParcel made;
    // The object is made through this process's own runtime, so the service hands it to that peer
    // and not to the raw session.
    ASSERT_EQ(call(echo_.get(), kMakeObject, [](AParcel*) { return STATUS_OK; }, &made), STATUS_OK);
    AIBinder* other_session = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(made.get(), &other_session), STATUS_OK);
    ndk::SpAIBinder held(other_session);
    ASSERT_TRUE(AIBinder_isRemote(held.get()));
    // The cast holds for a remote binder, which the assertion before it makes sure of. The id is
    // the service's number for the object, which the raw peer then tries to use as its own.
    const uint64_t given_elsewhere = static_cast<Proxy*>(held.get())->id();

    // The parcel: one strong-binder record naming table entry 0.
    AParcel record;
    // This object serves only to have a valid record written. The bytes refer to a table entry by
    // position, and the table itself is made by hand in each call below.
    ndk::SpAIBinder any = makeEcho();
    ASSERT_EQ(record.writeStrongBinder(any.get()), STATUS_OK);
    const std::vector<uint8_t> data(record.data(), record.data() + record.dataSize());

    auto passBack = [&](uint64_t id) {
        PassBackResult result;
        EXPECT_TRUE(calls.send(frame(Command::kTransaction, [&](FrameBuilder& b) {
            b.u64(root);
            b.u32(kPassBack);
            b.u32(0);
            b.u32(static_cast<uint32_t>(data.size()));
            b.u32(1);
            // Claims that the id is one the service gave to this peer. The reference goes before
            // the data, and the data's record points to it as entry 0.
            b.objectRef(ObjectKind::kReceiverObject, id, {});
            b.bytes(data.data(), data.size());
        })));
        std::optional<std::vector<uint8_t>> answer = calls.receive();
        Message message;
        if (answer && decodes(*answer, &message) && message.command == Command::kReply) {
            result.status = message.status;
            // Only kinds and ids should be read from this copy. Views in a decoded message point
            // into the answer, which is gone once this function returns.
            result.objects = message.objects;
        }
        return result;
    };

    // The root was given to this peer: it comes back, named as the service's.
    PassBackResult given = passBack(root);
    EXPECT_EQ(given.status, STATUS_OK);
    ASSERT_EQ(given.objects.size(), 1u);
    // The kind turns round on the way back: what the peer sent as the receiver's object is now the
    // sender's, because the service is the one speaking.
    EXPECT_EQ(given.objects[0].kind, ObjectKind::kSenderObject);
    EXPECT_EQ(given.objects[0].id, root);

    // This id is real and its object is alive in the service, but it was given to another peer.
    // The check therefore has to go by what each peer was given, not by whether the id exists.
    EXPECT_EQ(passBack(given_elsewhere).status, STATUS_BAD_VALUE);
    // Ids past what this session was given, one nearby and one near the top of the 64-bit range,
    // must fail the same way as a real id held by someone else. The connection survives each
    // failure, since the next call reuses it.
    EXPECT_EQ(passBack(root + 1000).status, STATUS_BAD_VALUE);
    EXPECT_EQ(passBack(0x7fffffffffffffffull).status, STATUS_BAD_VALUE);
    expectServiceAnswers();
}

}  // namespace
}  // namespace hwsched::runtime::testing
