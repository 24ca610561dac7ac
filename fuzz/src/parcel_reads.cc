/*
 * Fuzzed parcel reads.
 *
 * Input:
 *   u8        object table (object_table.h)
 *   u8        n, the number of operations
 *   n bytes   operations, each a ParcelOp (modulo the count); kSetPosition
 *             and kWriteInt32 take the four bytes after them, kWriteString
 *             (its length) and kWriteStrongBinder (bit 0: a binder, not null)
 *             one
 *   rest      the parcel's data
 *
 * Every read goes through the C calls users make; a few writes in between
 * overwrite what was received. Besides ASan and UBSan, the run checks the
 * parcel's own promises: a read that runs out of data leaves the position
 * where it was, and no operation moves the position backwards or (when it
 * succeeds) past the end.
 */
#include "fuzz_entries.h"
#include "fuzz_bytes.h"
#include "object_table.h"
#include "parcel/parcel.h"

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace hwsched::fuzz {
namespace {

enum ParcelOp : uint8_t {
    kReadInt32,
    kReadUint32,
    kReadInt64,
    kReadUint64,
    kReadFloat,
    kReadDouble,
    kReadBool,
    kReadByte,
    kReadStdString,       // the helper layer's std::string allocator
    kReadStringRaw,       // a plain buffer of the asked length, null allowed
    kReadStringRefused,   // an allocator that refuses
    kReadByteArray,
    kReadByteArrayRefused,
    kReadStrongBinder,
    kReadStatusHeader,
    kSetPosition,
    // Writes into a received parcel at any position, over records and
    // binder entries alike, before reading on.
    kWriteInt32,
    kWriteString,
    kWriteStrongBinder,
    kWriteStatusHeader,
    kOpCount,
};

[[noreturn]] void broken(const char* what, ParcelOp op) {
    std::fprintf(stderr, "parcel broke its promise: %s (operation %d)\n", what, op);
    std::abort();
}

bool rawStringAllocator(void* stringData, int32_t length, char** buffer) {
    auto* storage = static_cast<std::vector<char>*>(stringData);
    if (length < 0) {  // a null string
        *buffer = nullptr;
        return true;
    }
    storage->assign(static_cast<size_t>(length), '\0');
    *buffer = storage->data();
    return true;
}

bool refusingStringAllocator(void*, int32_t, char**) { return false; }

bool byteArrayAllocator(void* arrayData, int32_t length, int8_t** buffer) {
    auto* storage = static_cast<std::vector<int8_t>*>(arrayData);
    if (length < 0) {
        *buffer = nullptr;
        return true;
    }
    storage->assign(static_cast<size_t>(length), 0);
    *buffer = storage->data();
    return true;
}

bool refusingByteArrayAllocator(void*, int32_t, int8_t**) { return false; }

// Reads every part of a status that a caller may look at.
void touchStatus(const AStatus* status) {
    volatile bool ok = AStatus_isOk(status);
    volatile int32_t exception = AStatus_getExceptionCode(status);
    volatile int32_t specific = AStatus_getServiceSpecificError(status);
    volatile int32_t transport = AStatus_getStatus(status);
    (void)ok, (void)exception, (void)specific, (void)transport;
    const std::string message = AStatus_getMessage(status);
    const char* description = AStatus_getDescription(status);
    AStatus_deleteDescription(description);
}

template <typename T>
binder_status_t readScalar(const AParcel* parcel, binder_status_t (*read)(const AParcel*, T*)) {
    T value{};
    return read(parcel, &value);
}

// A write far past the end would only fill the gap with zeros (up to the
// parcel's limit): slow, and no new path. Such a write appends instead.
constexpr int32_t kMaxWriteGap = 4096;

void appendWhenFarPastTheEnd(AParcel* parcel) {
    if (AParcel_getDataPosition(parcel) > AParcel_getDataSize(parcel) + kMaxWriteGap) {
        (void)AParcel_setDataPosition(parcel, AParcel_getDataSize(parcel));
    }
}

binder_status_t runWrite(ParcelOp op, AParcel* parcel, FuzzBytes& ops) {
    switch (op) {
        case kWriteInt32:
            return AParcel_writeInt32(parcel, static_cast<int32_t>(ops.u32()));
        case kWriteString: {
            const std::string text(ops.u8(), 'w');
            return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
        }
        case kWriteStrongBinder:
            return AParcel_writeStrongBinder(parcel, (ops.u8() & 1) ? fuzzBinder() : nullptr);
        case kWriteStatusHeader: {
            ::ndk::ScopedAStatus status(
                    AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "written over"));
            return AParcel_writeStatusHeader(parcel, status.get());
        }
        default:
            return STATUS_OK;
    }
}

binder_status_t runOp(ParcelOp op, AParcel* parcel, FuzzBytes& ops) {
    switch (op) {
        case kReadInt32:
            return readScalar(parcel, AParcel_readInt32);
        case kReadUint32:
            return readScalar(parcel, AParcel_readUint32);
        case kReadInt64:
            return readScalar(parcel, AParcel_readInt64);
        case kReadUint64:
            return readScalar(parcel, AParcel_readUint64);
        case kReadFloat:
            return readScalar(parcel, AParcel_readFloat);
        case kReadDouble:
            return readScalar(parcel, AParcel_readDouble);
        case kReadBool:
            return readScalar(parcel, AParcel_readBool);
        case kReadByte:
            return readScalar(parcel, AParcel_readByte);
        case kReadStdString: {
            std::string s;
            return ::ndk::AParcel_readData(parcel, &s);
        }
        case kReadStringRaw: {
            std::vector<char> s;
            return AParcel_readString(parcel, &s, rawStringAllocator);
        }
        case kReadStringRefused:
            return AParcel_readString(parcel, nullptr, refusingStringAllocator);
        case kReadByteArray: {
            std::vector<int8_t> a;
            return AParcel_readByteArray(parcel, &a, byteArrayAllocator);
        }
        case kReadByteArrayRefused:
            return AParcel_readByteArray(parcel, nullptr, refusingByteArrayAllocator);
        case kReadStrongBinder: {
            AIBinder* binder = nullptr;
            const binder_status_t status = AParcel_readStrongBinder(parcel, &binder);
            if (status == STATUS_OK && binder != nullptr) {
                volatile bool remote = AIBinder_isRemote(binder);
                (void)remote;
                AIBinder_decStrong(binder);
            }
            return status;
        }
        case kReadStatusHeader: {
            AStatus* status = nullptr;
            const binder_status_t result = AParcel_readStatusHeader(parcel, &status);
            if (result == STATUS_OK) {
                if (status == nullptr) broken("status header read gave no status", op);
                touchStatus(status);
                AStatus_delete(status);
            }
            return result;
        }
        case kSetPosition:
            // Any 32-bit position: negative ones must be refused, and one far
            // past the end must make later reads fail, not overflow.
            return AParcel_setDataPosition(parcel, static_cast<int32_t>(ops.u32()));
        case kWriteInt32:
        case kWriteString:
        case kWriteStrongBinder:
        case kWriteStatusHeader:
            return runWrite(op, parcel, ops);
        case kOpCount:
            break;
    }
    return STATUS_OK;
}

}  // namespace

void parcelReads(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    std::vector<core::StrongBinder> objects = takeObjectTable(in);
    const uint8_t opCount = in.u8();
    const std::vector<uint8_t> opBytes = in.bytes(opCount);
    FuzzBytes ops(opBytes.data(), opBytes.size());

    ::ndk::ScopedAParcel parcel(AParcel_create());
    if (parcel.get()->setContents(in.rest(), std::move(objects)) != STATUS_OK) return;

    while (!ops.empty()) {
        const auto op = static_cast<ParcelOp>(ops.u8() % kOpCount);
        if (op >= kWriteInt32) appendWhenFarPastTheEnd(parcel.get());
        const int32_t before = AParcel_getDataPosition(parcel.get());
        const binder_status_t status = runOp(op, parcel.get(), ops);
        if (op == kSetPosition) continue;
        const int32_t after = AParcel_getDataPosition(parcel.get());
        if (status == STATUS_NOT_ENOUGH_DATA && after != before) {
            broken("a read that ran out of data moved the position", op);
        }
        if (after < before) broken("an operation moved the position backwards", op);
        if (status == STATUS_OK && after > AParcel_getDataSize(parcel.get())) {
            broken("an operation succeeded past the end of the data", op);
        }
    }
}

}  // namespace hwsched::fuzz
