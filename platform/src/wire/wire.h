/*
 * The wire protocol between two processes of the binder runtime.
 *
 * Both ends run on one host, so every integer is in the host's byte order and
 * nothing is aligned on the wire: fields are copied out with memcpy.
 *
 * Frame
 *   Every message is one frame: a fixed 16-byte FrameHeader, then body_size
 *   bytes of body.
 *
 *     offset size field
 *     0      4    magic        kFrameMagic; anything else is malformed
 *     4      2    command      one of Command
 *     6      2    reserved     0
 *     8      4    body_size    bytes after the header, <= kMaxFrameBody
 *     12     4    reserved2    0
 *
 * Object reference (ObjectRef), 16 bytes then descriptor bytes
 *     0      4    kind             ObjectKind
 *     4      4    descriptor_size  <= kMaxDescriptorSize; 0 unless kSenderObject
 *     8      8    id               an id of the owner's export table (never 0)
 *     16     descriptor_size bytes: the class descriptor of the object
 *   kSenderObject names an object of the sending process: the receiver makes
 *   (or finds) its proxy. kReceiverObject names an object of the receiving
 *   process that the receiver once sent to this peer: it is looked up in the
 *   receiver's export table and honoured only if this peer holds it; it is
 *   never used as a pointer.
 *   kThirdPartyObject names an object of a third process, the owner, that the
 *   sender holds a proxy to; 32 more bytes follow the fixed part (and no
 *   descriptor):
 *     16     8    owner        the owner's process key as the kernel gave
 *                              it to the sender (os/process.h; never 0)
 *     24     4    owner_pid    the owner's pid (> 0, the key's): the receiver
 *                              finds the owner's process listener by it, and
 *                              the process that answers there must be
 *                              `owner`
 *     28     4    reserved     0
 *     32     16   ticket       a one-time ticket for the receiver that the
 *                              sender told the owner of (kTicketNotice)
 *   id is the owner's id of the object. The receiver redeems the ticket with
 *   the owner (kRedeem, a hello's redemption, or kTicketSpent when it holds
 *   a proxy of the object already) before the parcel is handed on; a ticket
 *   it cannot redeem leaves the entry unresolved, and reading it fails with
 *   STATUS_BAD_VALUE. The whole exchange is described in runtime/transfer.cc.
 *
 * Commands and their bodies
 *   kHello        connector -> acceptor, first frame of every connection
 *                 u32 version, u32 role (ConnectionRole), u64 nonce (the
 *                 runtime's session number inside its process; never taken
 *                 for who the connector is: runtime/peers/identity.h),
 *                 u32 name_size, name bytes (the instance looked up; may be
 *                 empty), then optionally u32 transports (kTransport* bits
 *                 the connector offers; absent: none). An offer of
 *                 kTransportShared carries the shared region's memfd
 *                 (SCM_RIGHTS) with the hello. A kControl hello with an
 *                 empty name may then carry a redemption: u64 id, u64 issuer
 *                 key, 16 bytes ticket (as kRedeem); its reply's root is
 *                 then the redeemed object, or kNull when the ticket is not
 *                 good, and the connection stays as any lookup's would.
 *   kHelloReply   acceptor -> connector
 *                 i32 status, u32 transports (the offered kTransport* bits
 *                 the acceptor took: at most what was offered), u64 nonce
 *                 (the acceptor's session number when it admits the hello,
 *                 so that the connector's record of it is the one its own
 *                 hellos name; 0 in a refusal), ObjectRef root (the
 *                 instance's object as kSenderObject, or kNull)
 *                 The connector learns who answered from the kernel, by
 *                 the credentials attached to these bytes (SO_PASSCRED).
 *                 With kTransportShared taken, every later byte of the
 *                 connection in both directions goes through the shared
 *                 region's rings (transport/shm/); the socket then carries
 *                 only wake bytes (one per wake the writer marks; more end
 *                 the connection), descriptors and the end of the stream.
 *   kDetach       connector -> acceptor, empty: a lookup connection whose
 *                 process already has a control connection is closing, which
 *                 is not the death of the connector
 *   kTransaction  u64 target id (kReceiverObject of the receiver), u32 code,
 *                 u32 flags, u32 data_size, u32 object_count,
 *                 object_count ObjectRefs (the parcel's object table, in
 *                 order), then data_size bytes of parcel data
 *                 Two-way transactions travel on a call connection and are
 *                 answered by kReply on it; one-way transactions (FLAG_ONEWAY)
 *                 travel on the control connection and have no answer.
 *   kReply        i32 status, u32 reserved, u32 data_size, u32 object_count,
 *                 object refs, then parcel data
 *   kDump         u64 target id, u32 arg_count, then arg_count times
 *                 (u32 size, bytes); carries one descriptor (SCM_RIGHTS) that
 *                 the dump writes to; answered by kReply (STATUS_WOULD_BLOCK
 *                 past the bounds on dumps in flight)
 *   kPing         u64 target id; answered by kReply
 *   kRelease      u64 id, u32 count, u32 reserved: the sender's proxy of the
 *                 receiver's object `id` is gone; it had been given `count`
 *                 references by the receiver
 *   kTicketNotice u64 id (an object of the receiver that the sender holds),
 *                 u64 holder key, i32 holder pid, u32 holder uid, 16 bytes
 *                 ticket (random bits the sender drew): the sender is about
 *                 to pass `id` on to the holder process with this ticket. No
 *                 answer; it travels on the control connection, ahead of the
 *                 sender's later releases. A notice that cannot be kept (an
 *                 object the sender does not hold, the bounds on tickets of
 *                 its issuer, its user and in all) is dropped, and the
 *                 ticket is then unknown.
 *   kRedeem       u64 id, u64 issuer key (the process that passed the
 *                 reference on), 16 bytes ticket: answered by kReply, on
 *                 success with one object, `id` as kSenderObject (no data);
 *                 a ticket that is unknown, spent, expired, for another
 *                 object or for another process is answered STATUS_BAD_VALUE
 *                 Travels on a call connection, as two-way calls do.
 *   kTicketSpent  as kRedeem, on the control connection, no answer: the
 *                 holder had a proxy of `id` already and took that; the
 *                 owner drops the ticket.
 *
 * Reference counts
 *   The owner of an object counts, per peer, how many references it has sent
 *   (every kSenderObject in any frame, counted before the frame leaves). The
 *   peer counts how many it has received for its proxy, and sends kRelease with
 *   that count when its proxy goes. The owner subtracts; at zero the peer holds
 *   nothing and the owner drops the strong reference it kept for that peer. A
 *   release that crosses a new send leaves the count above zero, so an object
 *   in transit never dies. A peer that is gone releases everything it held.
 *   The other direction: a frame that names the receiver's own object
 *   (kReceiverObject) is resolved by the receiver on arrival, so the sender
 *   keeps its proxy until it knows that happened. A request or nested call
 *   knows it from its reply; a reply keeps the proxy until the next frame
 *   arrives on that connection (the peer reads a reply before it sends
 *   again); a one-way travels on the control connection, ahead of any
 *   release.
 *
 * Connections
 *   kControl: made by a lookup of an instance; the first between two
 *   processes stays. It carries one-way transactions (so they keep the order
 *   they were sent in), releases and the ticket notices and spent tickets of
 *   references passed on, and its end is the death of the peer. A
 *   later lookup's connection says kDetach and closes. kCall: one per calling
 *   thread and peer, made to the peer's own listener and answered by
 *   kHelloReply; it carries two-way calls and, while the caller waits, nested
 *   calls from the peer back into the caller. kLookup is reserved.
 *   kStats and kMonitor: diagnostics, made by a process of the same user (or
 *   root, by SO_PEERCRED; anybody else is refused with
 *   STATUS_PERMISSION_DENIED) to any listener of the process; the hello's
 *   nonce and name are not used, and no peer is recorded. The acceptor
 *   answers kHelloReply and then writes plain text, never frames, and reads
 *   nothing more: kStats one JSON object (the report of runtime/diagnostics.cc)
 *   and the end of the stream; kMonitor one JSON line per transaction (or
 *   {"dropped":N} for N events it could not keep), until the connector
 *   closes.
 *   kDescribe: the description of the object that the hello's name
 *   registers (core/description.cc has its encoding), asked by any process
 *   that may call that instance (admitted as a lookup of the name is); no
 *   peer is recorded. The acceptor answers kHelloReply (STATUS_NAME_NOT_FOUND
 *   for a name it does not serve, STATUS_INVALID_OPERATION for an object
 *   without a description), then, on STATUS_OK, the encoded description and
 *   the end of the stream, and reads nothing more.
 *
 * Limits
 *   Here: kMaxTransactionSize, kMaxObjectsPerTransaction, kMaxDescriptorSize,
 *   kMaxDumpArgs, kMaxDumpArgSize, kMaxNameSize, kMaxFrameBody. In
 *   runtime/limits.h, what a peer may make this process hold:
 *   kMaxNestingDepth, kMaxPoolThreads, kMaxAcceptedConnections (per process,
 *   for all its services), kMaxQueuedOneWayPerPeer and its byte bound,
 *   kStalledFrameTimeout, kMaxTicketsPerIssuer, kMaxTicketsPerOtherUser,
 *   kMaxTickets, kTicketLifetime, kDeadIssuerTicketLifetime,
 *   kMaxParkedRedemptions (and one peer's and one user's shares of them),
 *   kMaxUndecidedRedemptionsPerPeer, kParkedRedemptionWait,
 *   kMaxDumpsInFlight and kMaxDumpsPerProcess.
 *
 * A frame that breaks any rule here closes the connection it came on.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hwsched::runtime::wire {

inline constexpr uint32_t kFrameMagic = 0x31425748;  // "HWB1"
inline constexpr uint32_t kProtocolVersion = 1;

// The largest parcel a transaction or reply carries. A megabyte holds any
// message of a scheduling interface many times over, while bounding what one
// frame may make the receiver allocate.
inline constexpr uint32_t kMaxTransactionSize = 1u << 20;
// Every object in a parcel costs a table entry and a reference count on both
// sides; 256 is far above what an interface passes in one call.
inline constexpr uint32_t kMaxObjectsPerTransaction = 256;
// Interface descriptors are package-qualified names; 512 bytes is ample.
inline constexpr uint32_t kMaxDescriptorSize = 512;
// Dump arguments come from a command line.
inline constexpr uint32_t kMaxDumpArgs = 64;
inline constexpr uint32_t kMaxDumpArgSize = 4096;
// Instance names are at most 255 bytes; the hello refuses longer ones.
inline constexpr uint32_t kMaxNameSize = 255;

inline constexpr uint32_t kObjectRefFixedSize = 16;
inline constexpr uint32_t kTicketSize = 16;
// The owner's key and pid and the ticket of a kThirdPartyObject.
inline constexpr uint32_t kThirdPartyRefExtra = 8 + 4 + 4 + kTicketSize;
inline constexpr uint32_t kTransactionFixedSize = 24;
inline constexpr uint32_t kReplyFixedSize = 16;

// The largest body any command may have: a transaction with its largest
// parcel and object table. Checked before anything is allocated.
inline constexpr uint32_t kMaxFrameBody =
        kTransactionFixedSize + kMaxTransactionSize +
        kMaxObjectsPerTransaction * (kObjectRefFixedSize + kMaxDescriptorSize);
// The bound above holds for an object table of third-party references too.
static_assert(kThirdPartyRefExtra <= kMaxDescriptorSize);

enum class Command : uint16_t {
    kHello = 1,
    kHelloReply = 2,
    kDetach = 3,
    kTransaction = 4,
    kReply = 5,
    kDump = 6,
    kPing = 7,
    kRelease = 8,
    kTicketNotice = 9,
    kRedeem = 10,
    kTicketSpent = 11,
};

// Transports beside the socket that a hello may offer and its reply take.
inline constexpr uint32_t kTransportShared = 1u << 0;
inline constexpr uint32_t kKnownTransports = kTransportShared;

enum class ConnectionRole : uint32_t {
    kControl = 1,
    kCall = 2,
    kLookup = 3,
    kStats = 4,
    kMonitor = 5,
    kDescribe = 6,
};

enum class ObjectKind : uint32_t {
    kNull = 0,
    kSenderObject = 1,
    kReceiverObject = 2,
    kThirdPartyObject = 3,
};

// A one-time ticket: 128 random bits that the owner chose.
struct Ticket {
    uint8_t bytes[kTicketSize] = {};
    bool operator==(const Ticket& other) const;
};

struct FrameHeader {
    uint32_t magic;
    uint16_t command;
    uint16_t reserved;
    uint32_t body_size;
    uint32_t reserved2;
};
static_assert(sizeof(FrameHeader) == 16, "frame header layout is part of the protocol");
static_assert(offsetof(FrameHeader, command) == 4);
static_assert(offsetof(FrameHeader, body_size) == 8);

inline constexpr size_t kFrameHeaderSize = sizeof(FrameHeader);

// One object reference as decoded; descriptor points into the frame.
struct ObjectRef {
    ObjectKind kind = ObjectKind::kNull;
    uint64_t id = 0;
    std::string_view descriptor;
    // kThirdPartyObject
    uint64_t owner = 0;
    int32_t owner_pid = 0;
    Ticket ticket;
};

// A decoded message. Views point into the frame's bytes and live as long as
// they do. Only the fields of `command` are meaningful.
struct Message {
    Command command{};
    // kHello
    uint32_t version = 0;
    ConnectionRole role{};
    uint64_t nonce = 0;  // also kHelloReply
    std::string_view name;
    uint32_t transports = 0;  // also kHelloReply
    // kHelloReply, kReply
    int32_t status = 0;
    ObjectRef root;
    // kTransaction, kDump, kPing, kRelease, kTicketNotice, kRedeem,
    // kTicketSpent, a hello's redemption (id)
    uint64_t target = 0;
    // kTicketNotice
    uint64_t holder_key = 0;
    int32_t holder_pid = 0;
    uint32_t holder_uid = 0;
    // kHello: whether it carries a redemption
    bool redeems = false;
    // kRedeem, kTicketSpent, a hello's redemption
    uint64_t issuer = 0;
    // kTicketNotice, kRedeem, kTicketSpent, a hello's redemption
    Ticket ticket;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t count = 0;  // kRelease
    // kTransaction, kReply
    const uint8_t* data = nullptr;
    uint32_t data_size = 0;
    std::vector<ObjectRef> objects;
    // kDump
    std::vector<std::string_view> args;
};

enum class DecodeResult {
    kFrame,      // a whole frame is at the front of the bytes
    kNeedMore,   // the front is a valid beginning of a frame; wait for more
    kMalformed,  // the bytes can never become a valid frame: close
};

// Looks at the front of [data, data + size). On kFrame, *frame_size is the
// size of the whole frame (header and body). On kNeedMore, *frame_size is the
// size of the whole frame when the header is complete, else the header size.
[[nodiscard]] DecodeResult decodeFrameHeader(const uint8_t* data, size_t size,
                                             FrameHeader* header, size_t* frame_size);

// Decodes a whole frame (header and body) into *message. Returns false for a
// body that breaks the layout of its command or the limits. Makes no OS call.
// This is the entry point for feeding untrusted bytes to the decoder.
[[nodiscard]] bool decodeMessage(const uint8_t* frame, size_t frame_size, Message* message);

// Appends encodings to `out`. The frame header is written last by
// finishFrame(), once the body size is known.
class FrameBuilder {
  public:
    explicit FrameBuilder(std::vector<uint8_t>* out) : out_(out) {}

    void begin(Command command);
    void u32(uint32_t value);
    void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
    void u64(uint64_t value);
    void bytes(const void* data, size_t size);
    void objectRef(ObjectKind kind, uint64_t id, std::string_view descriptor);
    void thirdPartyRef(uint64_t id, uint64_t owner, int32_t owner_pid, const Ticket& ticket);
    // Writes the header for a body of the bytes appended since begin() plus
    // `extra` bytes that the caller sends from its own buffers.
    void finish(size_t extra = 0);

  private:
    std::vector<uint8_t>* out_;
    size_t start_ = 0;
};

// What a receiver asks the owner for with kRedeem, kTicketSpent or its
// hello: the object `id` by the ticket that `issuer` passed on.
struct Redemption {
    uint64_t id = 0;
    uint64_t issuer = 0;
    Ticket ticket;
};

// The first frame of every connection, offering `transports`, and (a
// control hello of no name) redeeming *redemption.
void buildHello(std::vector<uint8_t>* out, ConnectionRole role, uint64_t nonce,
                std::string_view name, uint32_t transports = 0,
                const Redemption* redemption = nullptr);
// A kRedeem or kTicketSpent frame.
void buildRedemption(std::vector<uint8_t>* out, Command command, const Redemption& redemption);

// Begins a hello reply in builder: what follows is its object reference
// (the instance asked for, or none), then builder.finish().
void beginHelloReply(FrameBuilder& builder, int32_t status, uint64_t nonce, uint32_t transports);

// A hello reply that names no object: a refusal, or the answer to a hello
// that asked for none, taking `transports`. Replaces what *out held.
void buildPlainHelloReply(std::vector<uint8_t>* out, int32_t status, uint64_t nonce,
                          uint32_t transports = 0);

// The frames that carry a parcel: begin...() writes the fixed part of the
// body into builder; what follows is the parcel's object table (object_count
// objectRef() or thirdPartyRef() entries), then builder.finish(data_size),
// the parcel's data_size bytes being sent from its own storage.
// kTransaction to the receiver's object `target`.
void beginTransaction(FrameBuilder& builder, uint64_t target, uint32_t code, uint32_t flags,
                      uint32_t data_size, uint32_t object_count);
// kReply with STATUS_OK and the reply parcel.
void beginReply(FrameBuilder& builder, uint32_t data_size, uint32_t object_count);
// kReply of `status` and no parcel; appends to *out.
void buildStatusReply(std::vector<uint8_t>* out, int32_t status);

// The frames that carry no parcel; each appends to *out.
// kRelease of `count` references to the receiver's object `id`.
void buildRelease(std::vector<uint8_t>* out, uint64_t id, uint32_t count);
void buildDetach(std::vector<uint8_t>* out);
void buildPing(std::vector<uint8_t>* out, uint64_t target);
// kTicketNotice: the receiver's object `id` goes to the holder process with
// `ticket`.
void buildTicketNotice(std::vector<uint8_t>* out, uint64_t id, uint64_t holder_key,
                       int32_t holder_pid, uint32_t holder_uid, const Ticket& ticket);
// kDump of args[0..count) (a null arg is sent empty); false, with *out
// unfinished, when an arg is longer than kMaxDumpArgSize.
[[nodiscard]] bool buildDump(std::vector<uint8_t>* out, uint64_t target, const char* const* args,
                             uint32_t count);

}  // namespace hwsched::runtime::wire
