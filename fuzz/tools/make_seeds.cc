// Writes the seed corpus of the fuzz targets: valid inputs made with the
// platform's own encoders (parcel writes, the frame builder), plus a few that
// stop short, so that each fuzzer starts from the shapes real peers send.
//
//   hwsched_fuzz_seeds OUTDIR     writes OUTDIR/<target>/<name>
#include "core/binder_class.h"
#include "core/description.h"
#include "interface_class.h"
#include "parcel/parcel.h"
#include "os/process.h"
#include "wire/wire.h"

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using Bytes = std::vector<uint8_t>;

// The output root, set once by main before the first seed function runs; save joins every path to
// it.
fs::path gOut;

// Existing files are overwritten, so a rerun refreshes the corpus in place. Two seeds of one
// target must not share a name, or the later one replaces the earlier.
void save(const char* target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = gOut / target;
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the file is flushed
    // by the time save returns.
    std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The record bytes of a parcel filled by fill.
Bytes parcelBytes(const std::function<void(AParcel*)>& fill) {
    // The parcel is freed when this function returns, which is why the record bytes are copied out
    // below. Only the data bytes are taken: any binders a record refers to have to come from the
    // object table byte of the seed.
    ndk::ScopedAParcel parcel(AParcel_create());
    fill(parcel.get());
    const uint8_t* data = parcel.get()->data();
    return Bytes(data, data + parcel.get()->dataSize());
}

// Ends the whole run with exit code 1, so a parcel that was only partly written never reaches
// save. Seeds saved earlier stay on disk.
void check(binder_status_t status) {
    if (status != STATUS_OK) {
        std::fprintf(stderr, "hwsched_fuzz_seeds: a write failed (%d)\n", status);
        std::exit(1);
    }
}

// The length is passed explicitly, so "" is written as a present string of length 0. A null string
// is a different record, written by calling AParcel_writeString with nullptr and -1.
void writeText(AParcel* p, const std::string& s) {
    check(AParcel_writeString(p, s.data(), static_cast<int32_t>(s.size())));
}

// ---- parcel_reads: [object table][op count][ops][data] ----
// Operation numbers as in parcel_reads.cc.
enum : uint8_t {
    // The order must stay that of ParcelOp, because the target turns each byte back into an
    // operation by its number alone. For example, kSetPosition is 15 and kWriteStatusHeader is 19
    // on both sides; an entry added on one side only would silently change what the seeds after it
    // do.
    kReadInt32, kReadUint32, kReadInt64, kReadUint64, kReadFloat, kReadDouble, kReadBool,
    kReadByte, kReadStdString, kReadStringRaw, kReadStringRefused, kReadByteArray,
    kReadByteArrayRefused, kReadStrongBinder, kReadStatusHeader, kSetPosition,
    kWriteInt32, kWriteString, kWriteStrongBinder, kWriteStatusHeader,
};

// The count byte covers operands as well as operations, since the target cuts off that many bytes
// before decoding them. In strings_and_arrays, ten operations with two four-byte positions make a
// count of 18. Because the count is one byte, ops must not exceed 255 bytes.
void parcelSeed(const std::string& name, uint8_t objects, const Bytes& ops, const Bytes& data) {
    Bytes input{objects, static_cast<uint8_t>(ops.size())};
    input.insert(input.end(), ops.begin(), ops.end());
    input.insert(input.end(), data.begin(), data.end());
    save("parcel_reads", name, input);
}

void parcelSeeds() {
    // One record of each scalar type, in the order in which the seed's operations read them back.
    const Bytes scalars = parcelBytes([](AParcel* p) {
        check(AParcel_writeInt32(p, -5));
        check(AParcel_writeUint32(p, 7));
        check(AParcel_writeInt64(p, 1LL << 40));
        check(AParcel_writeUint64(p, 9));
        check(AParcel_writeFloat(p, 1.5f));
        check(AParcel_writeDouble(p, -2.25));
        check(AParcel_writeBool(p, true));
        check(AParcel_writeByte(p, -1));
    });
    // Nine reads for eight records: the last kReadInt32 finds no data left, which reaches the
    // target's check that such a read leaves the position alone.
    parcelSeed("scalars", 0,
               {kReadInt32, kReadUint32, kReadInt64, kReadUint64, kReadFloat, kReadDouble,
                kReadBool, kReadByte, kReadInt32},
               scalars);

    // The first six operations of the seed line up with these six records: the empty and the null
    // string go to the raw allocator, the long string and the null array to the refusing ones.
    const Bytes texts = parcelBytes([](AParcel* p) {
        writeText(p, "hello");
        writeText(p, "");
        check(AParcel_writeString(p, nullptr, -1));
        writeText(p, std::string(300, 'x'));
        const int8_t array[] = {1, 2, 3, 4, 5};
        check(AParcel_writeByteArray(p, array, 5));
        check(AParcel_writeByteArray(p, nullptr, -1));
    });
    // After the six reads the position goes back to 0 and "hello" is read again. The second
    // position, ff ff ff 7f with the lowest byte first, is 2147483647, the largest int32_t, so the
    // final read starts far past the end.
    parcelSeed("strings_and_arrays", 0,
               {kReadStdString, kReadStringRaw, kReadStringRaw, kReadStringRefused, kReadByteArray,
                kReadByteArrayRefused, kSetPosition, 0, 0, 0, 0, kReadStdString, kSetPosition, 0xff,
                0xff, 0xff, 0x7f, kReadInt32},
               texts);

    // Four headers for four reads: success, an exception with a message, a service-specific code
    // and a transport status. Each takes a different path through the accessors that touchStatus
    // calls.
    const Bytes statuses = parcelBytes([](AParcel* p) {
        ndk::ScopedAStatus ok(AStatus_newOk());
        check(AParcel_writeStatusHeader(p, ok.get()));
        ndk::ScopedAStatus exception(
                AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "not now"));
        check(AParcel_writeStatusHeader(p, exception.get()));
        ndk::ScopedAStatus specific(AStatus_fromServiceSpecificErrorWithMessage(42, "busy"));
        check(AParcel_writeStatusHeader(p, specific.get()));
        ndk::ScopedAStatus transport(AStatus_fromStatus(STATUS_DEAD_OBJECT));
        check(AParcel_writeStatusHeader(p, transport.get()));
    });
    parcelSeed("status_headers", 0,
               {kReadStatusHeader, kReadStatusHeader, kReadStatusHeader, kReadStatusHeader},
               statuses);

    // Binder records are only meaningful with an object table: entry 0 live,
    // entry 1 unresolved (shape byte: count 2, bit 3 set).
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "hwsched.fuzz.ISeed", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                // Nothing in this program sends the binder a transaction; the class exists so that
                // AIBinder_new has one to build from.
                return STATUS_OK;
            });
    // The same three records, a binder, a null and the first binder again, serve the three seeds
    // below, which differ in their operations.
    const Bytes binders = parcelBytes([](AParcel* p) {
        // clazz is static, so this lambda can use it without a capture. The null argument passes
        // through the class's create callback and becomes the binder's user data.
        ndk::SpAIBinder binder(AIBinder_new(clazz, nullptr));
        check(AParcel_writeStrongBinder(p, binder.get()));
        check(AParcel_writeStrongBinder(p, nullptr));
        check(AParcel_writeStrongBinder(p, binder.get()));
    });
    parcelSeed("strong_binders", 0x0a, {kReadStrongBinder, kReadStrongBinder, kReadStrongBinder},
               binders);
    // The same records read as every other type.
    parcelSeed("binders_misread", 0x0a,
               {kReadInt32, kReadStdString, kSetPosition, 4, 0, 0, 0, kReadByteArray, kReadStatusHeader},
               binders);
    // Binder records overwritten (an index that no table has, a new binder)
    // and read back, then a string and a status written over the rest.
    parcelSeed("writes_over_records", 0x0a,
               {kWriteInt32, 0xff, 0xff, 0xff, 0x7f, kSetPosition, 0, 0, 0, 0, kReadStrongBinder,
                kReadStrongBinder, kWriteStrongBinder, 1, kSetPosition, 0, 0, 0, 0,
                kReadStrongBinder, kReadStrongBinder, kReadStrongBinder, kWriteString, 5,
                kWriteStatusHeader, kSetPosition, 0, 0, 0, 0, kReadInt32, kReadStdString,
                kReadStatusHeader},
               binders);
    // Stops in the middle of a string.
    Bytes cut = texts;
    // Six bytes keep the four-byte length of "hello" and two bytes of its text. If the failed
    // string read leaves the position at 0, as the target demands when data runs out, the
    // kReadInt32 after it reads that length, 5.
    cut.resize(6);
    parcelSeed("string_cut_short", 0, {kReadStdString, kReadInt32}, cut);
}

// ---- frame_stream: [mode][stream] ----
namespace wire = hwsched::runtime::wire;

// The builder appends to out, and build may put several frames into it, each opened by begin and
// closed by finish.
Bytes frames(const std::function<void(wire::FrameBuilder&)>& build) {
    Bytes out;
    wire::FrameBuilder builder(&out);
    build(builder);
    return out;
}

void frameSeed(const std::string& name, uint8_t mode, const Bytes& stream) {
    Bytes input{mode};
    input.insert(input.end(), stream.begin(), stream.end());
    save("frame_stream", name, input);
}

void frameSeeds() {
    const std::string instance = std::string(ISchedAidlInterface::descriptor) + "/default";
    // These arguments are reused as the body of the transaction, the reply and the passed-on
    // transaction below. They contain no binder record; object references travel in the frame,
    // ahead of the parcel bytes.
    const Bytes parcel = parcelBytes([](AParcel* p) {
        writeText(p, "summary");
        check(AParcel_writeInt32(p, 3));
    });
    // Hello and its reply sit in one stream, although on a real connection they go in opposite
    // directions.
    const Bytes handshake = frames([&](wire::FrameBuilder& f) {
        f.begin(wire::Command::kHello);
        f.u32(wire::kProtocolVersion);
        f.u32(static_cast<uint32_t>(wire::ConnectionRole::kControl));
        f.u64(0x1234);
        f.u32(static_cast<uint32_t>(instance.size()));
        f.bytes(instance.data(), instance.size());
        f.finish();
        f.begin(wire::Command::kHelloReply);
        f.i32(0);
        f.u32(0);
        f.u64(0x5678);
        f.objectRef(wire::ObjectKind::kSenderObject, 1, ISchedAidlInterface::descriptor);
        f.finish();
    });
    const Bytes calls = frames([&](wire::FrameBuilder& f) {
        f.begin(wire::Command::kTransaction);
        f.u64(1);
        f.u32(ISchedAidlInterface::TRANSACTION_get_sched_data);
        f.u32(FLAG_PRIVATE_VENDOR);
        f.u32(static_cast<uint32_t>(parcel.size()));
        // The number of references must match the objectRef calls that follow: two here, one in
        // the reply. The parcel size just before it likewise describes the bytes that close the
        // frame.
        f.u32(2);
        f.objectRef(wire::ObjectKind::kSenderObject, 7, ISchedAidlInterface::descriptor);
        f.objectRef(wire::ObjectKind::kReceiverObject, 1, "");
        f.bytes(parcel.data(), parcel.size());
        f.finish();
        f.begin(wire::Command::kReply);
        f.i32(0);
        f.u32(0);
        f.u32(static_cast<uint32_t>(parcel.size()));
        f.u32(1);
        f.objectRef(wire::ObjectKind::kReceiverObject, 7, "");
        f.bytes(parcel.data(), parcel.size());
        f.finish();
    });
    const Bytes housekeeping = frames([](wire::FrameBuilder& f) {
        f.begin(wire::Command::kDump);
        f.u64(1);
        f.u32(2);
        f.u32(4);
        f.bytes("--all", 4);
        f.u32(0);
        f.finish();
        f.begin(wire::Command::kPing);
        f.u64(1);
        f.finish();
        f.begin(wire::Command::kRelease);
        f.u64(7);
        f.u32(3);
        f.u32(0);
        f.finish();
        // A frame with no operands: begin is followed directly by finish.
        f.begin(wire::Command::kDetach);
        f.finish();
    });

    // A reference passed on: its ticket's notice, the reference, and the
    // two ways of redeeming it.
    wire::Ticket ticket;
    // Filled with a0, a1, a2 and so on before the lambda below runs, since that lambda captures
    // the ticket by reference and writes the same bytes into all four frames.
    for (size_t i = 0; i < wire::kTicketSize; ++i) ticket.bytes[i] = static_cast<uint8_t>(0xa0 + i);
    const Bytes passOn = frames([&](wire::FrameBuilder& f) {
        f.begin(wire::Command::kTicketNotice);
        f.u64(7);
        f.u64(0x9abc);
        f.i32(4242);
        f.u32(1000);
        f.bytes(ticket.bytes, wire::kTicketSize);
        f.finish();
        f.begin(wire::Command::kTransaction);
        f.u64(1);
        f.u32(ISchedAidlInterface::TRANSACTION_get_sched_data);
        f.u32(0);
        f.u32(static_cast<uint32_t>(parcel.size()));
        f.u32(1);
        f.thirdPartyRef(7, hwsched::os::processKey(4243, 0x5678), 4243, ticket);
        f.bytes(parcel.data(), parcel.size());
        f.finish();
        f.begin(wire::Command::kRedeem);
        f.u64(7);
        f.u64(0x9abc);
        f.bytes(ticket.bytes, wire::kTicketSize);
        f.finish();
        f.begin(wire::Command::kTicketSpent);
        f.u64(7);
        f.u64(0x9abc);
        f.bytes(ticket.bytes, wire::kTicketSize);
        f.finish();
    });

    // Some streams are saved more than once with a different mode byte, such as the handshake with
    // 7 and with 0, so the same frames are processed under different settings.
    frameSeed("handshake_whole", 7, handshake);
    frameSeed("pass_on", 0x0b, passOn);
    frameSeed("handshake_byte_by_byte", 0, handshake);
    frameSeed("calls_varying_reads", 0x0b, calls);
    frameSeed("housekeeping_with_descriptor", 0x16, housekeeping);
    frameSeed("two_descriptors", 0x31, housekeeping);
    // The handshake comes first, as in a real session, then the calls and the housekeeping frames.
    Bytes all = handshake;
    all.insert(all.end(), calls.begin(), calls.end());
    all.insert(all.end(), housekeeping.begin(), housekeeping.end());
    frameSeed("whole_session", 0x0c, all);
    frameSeed("whole_session_polled", 0x4a, all);
    // A transaction cut off inside its parcel: the peer closed mid-frame.
    Bytes cut = calls;
    // The stream is a transaction followed by a reply, and the transaction is the longer of the
    // two, so a third of the total ends inside the transaction.
    cut.resize(calls.size() / 3);
    frameSeed("transaction_cut_short", 5, cut);
}

// ---- dispatcher: [code pick][behaviour][object table][request data] ----
void dispatcherSeed(const std::string& name, uint8_t code, uint8_t behaviour, const Bytes& data,
                    const Bytes& rawCode = {}) {
    // rawCode sits between the pick and the behaviour byte. It is left empty except for the
    // unknown_code seed, whose pick is followed by four code bytes.
    Bytes input{code};
    input.insert(input.end(), rawCode.begin(), rawCode.end());
    input.push_back(behaviour);
    input.push_back(0);  // no objects
    input.insert(input.end(), data.begin(), data.end());
    save("dispatcher", name, input);
}

void dispatcherSeeds() {
    const Bytes curTime = parcelBytes([](AParcel* p) {
        check(AParcel_writeInt64(p, 1234567890));
        writeText(p, "clock");
        check(AParcel_writeInt32(p, 2));
    });
    const Bytes query = parcelBytes([](AParcel* p) { writeText(p, "summary"); });
    const Bytes schedMsg = parcelBytes([](AParcel* p) {
        check(AParcel_writeInt32(p, 7));
        writeText(p, "hello");
        check(AParcel_writeInt32(p, 42));
    });
    // The same types as curTime, with the string null, to reach the handling of an absent string
    // argument.
    const Bytes nullString = parcelBytes([](AParcel* p) {
        check(AParcel_writeInt64(p, 1));
        check(AParcel_writeString(p, nullptr, -1));
        check(AParcel_writeInt32(p, 1));
    });
    Bytes schedMsgCut = schedMsg;
    // Removes just the final int32 (42). The first int and the string stay whole, so decoding
    // fails only at the last argument.
    schedMsgCut.resize(schedMsg.size() - 4);

    dispatcherSeed("cur_time_oneway", 0, 0x01, curTime);
    dispatcherSeed("cur_time_null_string", 0, 0x01, nullString);
    dispatcherSeed("get_sched_data_ok_with_result", 1, 0x08, query);
    dispatcherSeed("get_sched_data_exception", 1, 0x0a, query);
    dispatcherSeed("get_sched_data_service_specific", 1, 0x04, query);
    dispatcherSeed("get_sched_data_transport_status", 1, 0x0e, query);
    dispatcherSeed("sched_msg_oneway", 2, 0x01, schedMsg);
    dispatcherSeed("sched_msg_cut_short", 2, 0x01, schedMsgCut);
    dispatcherSeed("get_interface_hash", 3, 0, {});
    dispatcherSeed("get_interface_version", 4, 0, {});
    // With the lowest byte first the code is 0x80000000, far above the range binder reserves for
    // user transactions, which ends at 0x00ffffff.
    dispatcherSeed("unknown_code", 5, 0, query, {0x00, 0x00, 0x00, 0x80});
}

}  // namespace

// ---- ring_reader: operations (ring_reader.cc) ----
void ringSeeds() {
    // Both helpers append the lowest byte first. The comma expressions below run left to right,
    // which keeps each operation's operands in order.
    auto u16 = [](Bytes& b, uint16_t v) { b.push_back(v & 0xff), b.push_back(v >> 8); };
    auto u32 = [](Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Records pushed and popped in cut reads, one marked for a descriptor.
    Bytes records;
    for (uint16_t size : {32, 4096, 60000}) {
        // Only the 4096-byte record gets flag 1; the other two are pushed with 0.
        records.push_back(3), u16(records, size), records.push_back(size == 4096 ? 1 : 0);
        // A pop hands out at most 1000 bytes here, so the two larger records need the next pop to
        // continue. Its 65535 is below the target's modulus of 70000 and is used unchanged.
        records.push_back(2), u16(records, 1000);
        records.push_back(2), u16(records, 65535);
    }
    save("ring_reader", "records_in_cut_reads", records);
    // A record, then a tail set past it by a scribble, then a pop.
    Bytes scribbled;
    scribbled.push_back(3), u16(scribbled, 100), scribbled.push_back(0);
    scribbled.push_back(1), u32(scribbled, 500);
    // The target multiplies the position by 4, so 27 means byte 108, beyond the 100 payload bytes
    // but below the tail of 500. The eight bytes written there are the words 40 and 0.
    scribbled.push_back(0), u16(scribbled, 27), scribbled.push_back(8);
    u32(scribbled, 40), u32(scribbled, 0);
    scribbled.push_back(2), u16(scribbled, 4096);
    scribbled.push_back(2), u16(scribbled, 4096);
    save("ring_reader", "tail_past_a_record", scribbled);
    // The reader's own head scribbled between pops, and a wrap.
    Bytes head;
    // Head and tail are both set to 0xfffffff0, 16 short of where a 32-bit counter wraps; 64 bytes
    // counted from there pass zero and end at 0x30.
    head.push_back(4), u32(head, 0xfffffff0u);
    head.push_back(1), u32(head, 0xfffffff0u);
    head.push_back(3), u16(head, 64), head.push_back(0);
    head.push_back(2), u16(head, 10);
    save("ring_reader", "head_scribbled", head);
}

// ---- description_decoder: an encoded description (description_decoder.cc) ----
void descriptionSeeds() {
    // The reference interface's own, as its class carries it.
    const AHwschedDescription* reference =
            ::aidl::vendor::zelto::hardware::hwsched::internal::interfaceClass()->description.load();
    // Stops with an error instead of saving a corpus that lacks the reference seeds; the code
    // below dereferences the pointer.
    if (reference == nullptr) {
        std::fprintf(stderr, "hwsched_fuzz_seeds: the interface has no description\n");
        std::exit(1);
    }
    Bytes bytes;
    hwsched::core::encodeDescription(*reference, &bytes);
    save("description_decoder", "reference_interface", bytes);
    save("description_decoder", "reference_cut_short", Bytes(bytes.begin(), bytes.end() - 5));
    // Every type, arrays of each, and a method of no values.
    std::vector<AHwschedParameter> values;
    // Relies on the type constants being consecutive from BOOL to BINDER. Each type adds two
    // entries, so index 0 is a bool, index 1 an array of bool, and so on; the array entries have a
    // null name.
    for (int32_t type = AHWSCHED_TYPE_BOOL; type <= AHWSCHED_TYPE_BINDER; ++type) {
        values.push_back({type, "v"});
        values.push_back({type | AHWSCHED_TYPE_ARRAY, nullptr});
    }
    // Built after the loop because push_back may move the vector's storage, which would leave
    // values.data() dangling. The first method uses the list twice: once whole, once only its
    // first two entries, bool and array of bool.
    const AHwschedMethod methods[] = {
            {"every_type", 1, AHWSCHED_METHOD_STATUS_HEADER, values.data(),
             static_cast<uint32_t>(values.size()), values.data(), 2},
            {"ping", 7, AHWSCHED_METHOD_ONEWAY, nullptr, 0, nullptr, 0},
    };
    std::unique_ptr<AHwschedDescription> every;
    check(hwsched::core::makeDescription("hwsched.fuzz.IEvery", methods, 2, &every));
    // The buffer still holds the reference description; clearing it keeps those bytes out of this
    // seed.
    bytes.clear();
    hwsched::core::encodeDescription(*every, &bytes);
    save("description_decoder", "every_type", bytes);
}

// ---- monitor_values: types, flags, bytes (monitor_values.cc) ----
void monitorValueSeeds() {
    // Layout: a count byte, each type as two bytes with the lowest first, the flags, then the
    // parcel data. The one-byte count limits a seed to 255 types.
    auto input = [](const std::vector<uint16_t>& types, uint8_t flags, const Bytes& bytes) {
        Bytes out{static_cast<uint8_t>(types.size())};
        for (uint16_t type : types) out.push_back(type & 0xff), out.push_back(type >> 8);
        out.push_back(flags);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    };
    const Bytes request = parcelBytes([](AParcel* p) {
        check(AParcel_writeInt32(p, 2));
        writeText(p, "boot done");
        check(AParcel_writeInt32(p, 7));
    });
    save("monitor_values", "sched_msg", input({AHWSCHED_TYPE_INT32, AHWSCHED_TYPE_STRING,
                                              AHWSCHED_TYPE_INT32}, 1, request));
    // Ten bytes cover the first int (4), the string's length (4) and two bytes of "boot done", so
    // the data ends inside the string.
    save("monitor_values", "sched_msg_cut",
         input({AHWSCHED_TYPE_INT32, AHWSCHED_TYPE_STRING, AHWSCHED_TYPE_INT32}, 0,
               Bytes(request.begin(), request.begin() + 10)));
    const Bytes arrays = parcelBytes([](AParcel* p) {
        const int8_t bytes[] = {1, 2, 3};
        check(AParcel_writeByteArray(p, bytes, 3));
        // A string array is written by hand as its element count followed by the elements, here
        // "a" and a null string.
        check(AParcel_writeInt32(p, 2));
        writeText(p, "a");
        check(AParcel_writeString(p, nullptr, -1));
        check(AParcel_writeStrongBinder(p, nullptr));
    });
    save("monitor_values", "arrays",
         input({AHWSCHED_TYPE_BYTE | AHWSCHED_TYPE_ARRAY, AHWSCHED_TYPE_STRING | AHWSCHED_TYPE_ARRAY,
                AHWSCHED_TYPE_BINDER},
               1, arrays));
    // Only a status header is written: the call failed, so no string follows even though the type
    // list names one.
    const Bytes failed = parcelBytes([](AParcel* p) {
        ndk::ScopedAStatus status(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "no"));
        check(AParcel_writeStatusHeader(p, status.get()));
    });
    save("monitor_values", "exception_reply", input({AHWSCHED_TYPE_STRING}, 3, failed));
}

// Exit code 2 means wrong usage, 1 a seed that could not be built, 0 a finished corpus.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    // Has to precede the calls below, which all save under gOut. They share no other state, so
    // their order among themselves does not matter.
    gOut = argv[1];
    parcelSeeds();
    frameSeeds();
    dispatcherSeeds();
    ringSeeds();
    descriptionSeeds();
    monitorValueSeeds();
    return 0;
}
