/*
 * Turns frames into Message structs and back. Decoding checks the header, then walks the body from
 * front to back with a reader that compares each field with the bytes left, and accepts the frame
 * only if the body is used up exactly. Names, descriptors, dump arguments and parcel data are not
 * copied: the Message points into the frame, which must outlive it. Encoding appends to a vector:
 * begin() writes a header without its size, the fields follow in the order the decoder reads them,
 * and finish() fills in the size.
 */
#include "wire/wire.h"

#include "os/process.h"

#include <cstring>

namespace hwsched::runtime::wire {
namespace {

// Reads fields off the front of a body; every read checks the bytes that
// remain, and a failed read poisons the reader.
class BodyReader {
  public:
    BodyReader(const uint8_t* data, size_t size) : data_(data), remaining_(size) {}

    bool u32(uint32_t* value) { return copy(value, sizeof(*value)); }
    bool i32(int32_t* value) { return copy(value, sizeof(*value)); }
    bool u64(uint64_t* value) { return copy(value, sizeof(*value)); }
    // Hands out a pointer into the frame and steps over the bytes. The size is compared with
    // remaining_, never added to a pointer first, so a huge value cannot wrap past the check: with
    // 10 bytes left, a size of 11 fails.
    bool view(size_t size, const uint8_t** out) {
        if (!ok_ || size > remaining_) return ok_ = false;
        *out = data_;
        data_ += size;
        remaining_ -= size;
        return true;
    }
    // Reads the fixed 16 bytes, the third-party fields if the kind has them, then the descriptor.
    // On false, *ref may be partly filled.
    bool objectRef(ObjectRef* ref) {
        uint32_t kind = 0, descriptor_size = 0;
        if (!u32(&kind) || !u32(&descriptor_size) || !u64(&ref->id)) return false;
        // Checked before the cast, so ref->kind only ever holds a named kind. kNull is 0, hence no
        // lower bound.
        if (kind > static_cast<uint32_t>(ObjectKind::kThirdPartyObject)) return ok_ = false;
        ref->kind = static_cast<ObjectKind>(kind);
        if (descriptor_size > kMaxDescriptorSize) return ok_ = false;
        if (ref->kind != ObjectKind::kSenderObject && descriptor_size != 0) return ok_ = false;
        // A null kind and an id of 0 go together: a null with id 5 is refused, and so is a sender
        // object with id 0.
        if (ref->kind == ObjectKind::kNull ? ref->id != 0 : ref->id == 0) return ok_ = false;
        if (ref->kind == ObjectKind::kThirdPartyObject) {
            uint32_t reserved = 0;
            if (!u64(&ref->owner) || !i32(&ref->owner_pid) || !u32(&reserved) ||
                !copy(ref->ticket.bytes, kTicketSize)) {
                return false;
            }
            // The pid travels beside the key but must be the one the key contains, so a frame
            // cannot pair one process's key with another's pid.
            if (ref->owner == 0 || ref->owner_pid <= 0 || reserved != 0 ||
                os::pidOfKey(ref->owner) != ref->owner_pid) {
                return ok_ = false;
            }
        }
        // For kinds other than kSenderObject the size is 0 by now, and this gives an empty view.
        const uint8_t* descriptor = nullptr;
        if (!view(descriptor_size, &descriptor)) return false;
        ref->descriptor = {reinterpret_cast<const char*>(descriptor), descriptor_size};
        return true;
    }
    // False while bytes remain, but also after a failed read. The hello decoder uses it between
    // fields to see whether an optional one follows; after a failure it then tries a read, which
    // fails too.
    bool done() const { return ok_ && remaining_ == 0; }

    bool copy(void* out, size_t size) {
        if (!ok_ || size > remaining_) return ok_ = false;
        std::memcpy(out, data_, size);
        data_ += size;
        remaining_ -= size;
        return true;
    }

    const uint8_t* data_;
    size_t remaining_;
    // Once false it stays false: later reads fail without touching their output.
    bool ok_ = true;
};

// Reads the tail that kTransaction and kReply share: two counts, the object table, the data. The
// command's own fixed fields must have been read already.
bool decodeParcelBody(BodyReader& reader, Message* message) {
    uint32_t object_count = 0;
    if (!reader.u32(&message->data_size) || !reader.u32(&object_count)) return false;
    // Both limits come before the resize, so a count from the peer cannot choose the size of the
    // allocation: 256 objects pass, 257 do not.
    if (message->data_size > kMaxTransactionSize) return false;
    if (object_count > kMaxObjectsPerTransaction) return false;
    message->objects.resize(object_count);
    for (ObjectRef& ref : message->objects) {
        if (!reader.objectRef(&ref)) return false;
        // A parcel names objects; a null entry is written as no entry.
        if (ref.kind == ObjectKind::kNull) return false;
    }
    // data_size is read ahead of the object table, but its bytes lie behind it, so this view has
    // to come last.
    return reader.view(message->data_size, &message->data);
}

}  // namespace

bool Ticket::operator==(const Ticket& other) const {
    return std::memcmp(bytes, other.bytes, kTicketSize) == 0;
}

// *header is filled only once all 16 bytes are there; on an earlier return it is untouched.
DecodeResult decodeFrameHeader(const uint8_t* data, size_t size, FrameHeader* header,
                               size_t* frame_size) {
    *frame_size = kFrameHeaderSize;
    if (size < kFrameHeaderSize) {
        // Reject a wrong magic as soon as its bytes are there.
        const size_t have = size < sizeof(kFrameMagic) ? size : sizeof(kFrameMagic);
        // Compares as many bytes as have come, so a wrong first byte is refused without waiting
        // for the other 15. With none yet, there is nothing to compare.
        if (have > 0 && std::memcmp(data, &kFrameMagic, have) != 0) return DecodeResult::kMalformed;
        return DecodeResult::kNeedMore;
    }
    std::memcpy(header, data, kFrameHeaderSize);
    if (header->magic != kFrameMagic || header->reserved != 0 || header->reserved2 != 0) {
        return DecodeResult::kMalformed;
    }
    // Relies on the commands being numbered without gaps from kHello (1) to kTicketSpent (11). A
    // command added after the last must move this bound, or its frames are refused here.
    if (header->command < static_cast<uint16_t>(Command::kHello) ||
        header->command > static_cast<uint16_t>(Command::kTicketSpent)) {
        return DecodeResult::kMalformed;
    }
    // Tested before the size is used, so a caller is never told to wait for a body above
    // kMaxFrameBody (24 + 1048576 + 256 * 528 = 1183768 bytes).
    if (header->body_size > kMaxFrameBody) return DecodeResult::kMalformed;
    *frame_size = kFrameHeaderSize + header->body_size;
    // A body_size of 100 makes a frame of 116 bytes: with 60 present the answer is kNeedMore, with
    // 200 it is kFrame and the rest belongs to what follows.
    return size >= *frame_size ? DecodeResult::kFrame : DecodeResult::kNeedMore;
}

// Takes exactly one frame: a short one is refused, and so is one with further bytes behind it. On
// false, *message may be half written and must not be used.
bool decodeMessage(const uint8_t* frame, size_t frame_size, Message* message) {
    FrameHeader header{};
    size_t expected = 0;
    if (decodeFrameHeader(frame, frame_size, &header, &expected) != DecodeResult::kFrame ||
        expected != frame_size) {
        return false;
    }
    message->command = static_cast<Command>(header.command);
    // The same Message can be decoded into again. Only the vectors are emptied here; other scalar
    // fields keep an earlier frame's values unless this command's case sets them.
    message->objects.clear();
    message->args.clear();
    BodyReader reader(frame + kFrameHeaderSize, header.body_size);
    switch (message->command) {
        case Command::kHello: {
            uint32_t role = 0, name_size = 0;
            const uint8_t* name = nullptr;
            if (!reader.u32(&message->version) || !reader.u32(&role) ||
                !reader.u64(&message->nonce) || !reader.u32(&name_size)) {
                return false;
            }
            // The role must be a named one (1 to 6) before it is cast below, and the name's length
            // is bounded before its bytes are viewed.
            if (role < static_cast<uint32_t>(ConnectionRole::kControl) ||
                role > static_cast<uint32_t>(ConnectionRole::kDescribe) || name_size > kMaxNameSize) {
                return false;
            }
            if (!reader.view(name_size, &name)) return false;
            message->transports = 0;
            // The optional parts are recognised by position alone: a body that ends after the name
            // offers no transports, otherwise four more bytes must be there.
            if (!reader.done() && !reader.u32(&message->transports)) return false;
            if ((message->transports & ~kKnownTransports) != 0) return false;
            message->redeems = false;
            // Bytes left after the transports must form a whole redemption of 32 bytes (id 8,
            // issuer 8, ticket 16); a shorter tail fails.
            if (!reader.done()) {
                if (!reader.u64(&message->target) || !reader.u64(&message->issuer) ||
                    !reader.copy(message->ticket.bytes, kTicketSize)) {
                    return false;
                }
                // Only a lookup of no name redeems: its reply's root is free.
                if (role != static_cast<uint32_t>(ConnectionRole::kControl) || name_size != 0 ||
                    message->target == 0 || message->issuer == 0) {
                    return false;
                }
                message->redeems = true;
            }
            message->role = static_cast<ConnectionRole>(role);
            message->name = {reinterpret_cast<const char*>(name), name_size};
            break;
        }
        case Command::kHelloReply: {
            if (!reader.i32(&message->status) || !reader.u32(&message->transports) ||
                !reader.u64(&message->nonce) || !reader.objectRef(&message->root)) {
                return false;
            }
            // Refuses only bits outside kKnownTransports: 1 passes, 3 does not. Comparing them
            // with what was offered is for the connector, which knows its own hello.
            if ((message->transports & ~kKnownTransports) != 0) return false;
            // A root is the answering process's own object, or none.
            if (message->root.kind != ObjectKind::kNull &&
                message->root.kind != ObjectKind::kSenderObject) {
                return false;
            }
            break;
        }
        // Has no fields; the done() at the end refuses a detach that carries a body.
        case Command::kDetach:
            break;
        case Command::kTransaction:
            if (!reader.u64(&message->target) || !reader.u32(&message->code) ||
                !reader.u32(&message->flags) || !decodeParcelBody(reader, message)) {
                return false;
            }
            break;
        case Command::kReply: {
            uint32_t reserved = 0;
            if (!reader.i32(&message->status) || !reader.u32(&reserved) ||
                !decodeParcelBody(reader, message)) {
                return false;
            }
            break;
        }
        case Command::kDump: {
            uint32_t arg_count = 0;
            if (!reader.u64(&message->target) || !reader.u32(&arg_count)) return false;
            // Bounds the count before the resize; each argument's size is then bounded on its own
            // in the loop.
            if (arg_count > kMaxDumpArgs) return false;
            message->args.resize(arg_count);
            for (std::string_view& arg : message->args) {
                uint32_t size = 0;
                const uint8_t* bytes = nullptr;
                if (!reader.u32(&size) || size > kMaxDumpArgSize || !reader.view(size, &bytes)) {
                    return false;
                }
                arg = {reinterpret_cast<const char*>(bytes), size};
            }
            break;
        }
        case Command::kPing:
            if (!reader.u64(&message->target)) return false;
            break;
        case Command::kRelease: {
            uint32_t reserved = 0;
            if (!reader.u64(&message->target) || !reader.u32(&message->count) ||
                !reader.u32(&reserved)) {
                return false;
            }
            // Id 0 names no object and a count of 0 gives nothing back, so neither can belong to a
            // real release.
            if (message->target == 0 || message->count == 0) return false;
            break;
        }
        case Command::kTicketNotice:
            if (!reader.u64(&message->target) || !reader.u64(&message->holder_key) ||
                !reader.i32(&message->holder_pid) || !reader.u32(&message->holder_uid) ||
                !reader.copy(message->ticket.bytes, kTicketSize)) {
                return false;
            }
            if (message->target == 0 || message->holder_key == 0) return false;
            break;
        // The two share one layout, and message->command tells the caller which it was.
        case Command::kRedeem:
        case Command::kTicketSpent:
            if (!reader.u64(&message->target) || !reader.u64(&message->issuer) ||
                !reader.copy(message->ticket.bytes, kTicketSize)) {
                return false;
            }
            if (message->target == 0 || message->issuer == 0) return false;
            break;
    }
    // Refuses bytes beyond the command's layout: a kPing with a 12-byte body reads 8 and fails on
    // the 4 left over.
    return reader.done();
}

// Notes where this frame starts, since *out_ may already hold others, and appends a header whose
// body_size is still 0. The start is kept as an offset because growth of the vector can move its
// storage.
void FrameBuilder::begin(Command command) {
    start_ = out_->size();
    FrameHeader header{};
    header.magic = kFrameMagic;
    header.command = static_cast<uint16_t>(command);
    bytes(&header, sizeof(header));
}

void FrameBuilder::u32(uint32_t value) { bytes(&value, sizeof(value)); }
void FrameBuilder::u64(uint64_t value) { bytes(&value, sizeof(value)); }

// data must not point into *out_ itself, as the insert can move that storage.
void FrameBuilder::bytes(const void* data, size_t size) {
    const auto* begin = static_cast<const uint8_t*>(data);
    out_->insert(out_->end(), begin, begin + size);
}

// Writes the layout that BodyReader::objectRef() reads. The caller keeps the descriptor within
// kMaxDescriptorSize, and empty unless the kind is kSenderObject, or the receiver refuses the
// frame.
void FrameBuilder::objectRef(ObjectKind kind, uint64_t id, std::string_view descriptor) {
    u32(static_cast<uint32_t>(kind));
    u32(static_cast<uint32_t>(descriptor.size()));
    u64(id);
    bytes(descriptor.data(), descriptor.size());
}

void FrameBuilder::thirdPartyRef(uint64_t id, uint64_t owner, int32_t owner_pid,
                                 const Ticket& ticket) {
    // The empty descriptor puts the extra fields right behind the fixed 16 bytes, where the
    // decoder looks for them; the whole entry takes 48 bytes.
    objectRef(ObjectKind::kThirdPartyObject, id, {});
    u64(owner);
    i32(owner_pid);
    u32(0);
    bytes(ticket.bytes, kTicketSize);
}

void FrameBuilder::finish(size_t extra) {
    // With start_ 100, 140 bytes in *out_ and extra 1000, body_size is 140 - 100 - 16 + 1000 =
    // 1024. The extra bytes must follow this frame directly on the connection, since the receiver
    // counts them as its body.
    const uint32_t body_size =
            static_cast<uint32_t>(out_->size() - start_ - kFrameHeaderSize + extra);
    std::memcpy(out_->data() + start_ + offsetof(FrameHeader, body_size), &body_size,
                sizeof(body_size));
}

void buildHello(std::vector<uint8_t>* out, ConnectionRole role, uint64_t nonce,
                std::string_view name, uint32_t transports, const Redemption* redemption) {
    FrameBuilder builder(out);
    builder.begin(Command::kHello);
    builder.u32(kProtocolVersion);
    builder.u32(static_cast<uint32_t>(role));
    builder.u64(nonce);
    builder.u32(static_cast<uint32_t>(name.size()));
    builder.bytes(name.data(), name.size());
    // Written even when 0: the decoder finds a redemption only behind this field.
    builder.u32(transports);
    // Goes only with role kControl, an empty name, and a nonzero id and issuer; decodeMessage()
    // refuses other combinations.
    if (redemption != nullptr) {
        builder.u64(redemption->id);
        builder.u64(redemption->issuer);
        builder.bytes(redemption->ticket.bytes, kTicketSize);
    }
    builder.finish();
}

void buildRedemption(std::vector<uint8_t>* out, Command command, const Redemption& redemption) {
    FrameBuilder builder(out);
    builder.begin(command);
    builder.u64(redemption.id);
    builder.u64(redemption.issuer);
    builder.bytes(redemption.ticket.bytes, kTicketSize);
    builder.finish();
}

void beginHelloReply(FrameBuilder& builder, int32_t status, uint64_t nonce, uint32_t transports) {
    builder.begin(Command::kHelloReply);
    builder.i32(status);
    builder.u32(transports);
    builder.u64(nonce);
}

// The fields add up to kTransactionFixedSize (8 + 4 + 4 + 4 + 4 = 24). Changing one means changing
// that constant and the decoder's kTransaction case as well.
void beginTransaction(FrameBuilder& builder, uint64_t target, uint32_t code, uint32_t flags,
                      uint32_t data_size, uint32_t object_count) {
    builder.begin(Command::kTransaction);
    builder.u64(target);
    builder.u32(code);
    builder.u32(flags);
    builder.u32(data_size);
    builder.u32(object_count);
}

void beginReply(FrameBuilder& builder, uint32_t data_size, uint32_t object_count) {
    builder.begin(Command::kReply);
    // Status, reserved word and the two counts make up the 16 bytes of kReplyFixedSize.
    builder.i32(0);  // STATUS_OK
    builder.u32(0);
    builder.u32(data_size);
    builder.u32(object_count);
}

void buildStatusReply(std::vector<uint8_t>* out, int32_t status) {
    FrameBuilder builder(out);
    builder.begin(Command::kReply);
    builder.i32(status);
    // Reserved word, then data size and object count: the zeros are needed because the decoder
    // reads an empty parcel here too.
    builder.u32(0);
    builder.u32(0);
    builder.u32(0);
    builder.finish();
}

// id and count must both be nonzero, or the receiver's decoder refuses the frame.
void buildRelease(std::vector<uint8_t>* out, uint64_t id, uint32_t count) {
    FrameBuilder builder(out);
    builder.begin(Command::kRelease);
    builder.u64(id);
    builder.u32(count);
    builder.u32(0);
    builder.finish();
}

// The frame is the bare 16-byte header; finish() computes a body size of 0.
void buildDetach(std::vector<uint8_t>* out) {
    FrameBuilder builder(out);
    builder.begin(Command::kDetach);
    builder.finish();
}

void buildPing(std::vector<uint8_t>* out, uint64_t target) {
    FrameBuilder builder(out);
    builder.begin(Command::kPing);
    builder.u64(target);
    builder.finish();
}

void buildTicketNotice(std::vector<uint8_t>* out, uint64_t id, uint64_t holder_key,
                       int32_t holder_pid, uint32_t holder_uid, const Ticket& ticket) {
    FrameBuilder builder(out);
    builder.begin(Command::kTicketNotice);
    // The order and widths match the decoder's kTicketNotice case: 8 + 8 + 4 + 4 + 16 = 40 bytes
    // of body.
    builder.u64(id);
    builder.u64(holder_key);
    builder.i32(holder_pid);
    builder.u32(holder_uid);
    builder.bytes(ticket.bytes, kTicketSize);
    builder.finish();
}

// count must not exceed kMaxDumpArgs, which the receiver enforces. The descriptor to dump to is
// not part of these bytes and is passed along when the frame is sent.
bool buildDump(std::vector<uint8_t>* out, uint64_t target, const char* const* args,
               uint32_t count) {
    FrameBuilder builder(out);
    builder.begin(Command::kDump);
    builder.u64(target);
    builder.u32(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* arg = args[i] != nullptr ? args[i] : "";
        const size_t size = std::strlen(arg);
        // Leaves the begun frame in *out with a body_size of 0 and perhaps some arguments, so
        // after false the caller has to drop those bytes.
        if (size > kMaxDumpArgSize) return false;
        builder.u32(static_cast<uint32_t>(size));
        builder.bytes(arg, size);
    }
    builder.finish();
    return true;
}

void buildPlainHelloReply(std::vector<uint8_t>* out, int32_t status, uint64_t nonce,
                          uint32_t transports) {
    out->clear();
    FrameBuilder builder(out);
    beginHelloReply(builder, status, nonce, transports);
    // The root is not optional in a hello reply, so having no object is written as a full 16-byte
    // null reference.
    builder.objectRef(ObjectKind::kNull, 0, {});
    builder.finish();
}

}  // namespace hwsched::runtime::wire
