// The AParcel_* calls of binder_parcel.h. A null parcel or a null target is
// STATUS_UNEXPECTED_NULL, never a crash.
#include "parcel/parcel.h"

#include "status/status.h"

#include <limits>

// May return null, which is safe to pass on: the status calls below then answer
// STATUS_UNEXPECTED_NULL, the two getters 0, and the delete does nothing.
AParcel* AParcel_create(void) { return AParcel::make(); }

// The parcel's binder references are dropped inside this call, so a binder's destroy callback may
// run before it returns.
void AParcel_delete(AParcel* parcel) { AParcel::destroy(parcel); }

int32_t AParcel_getDataSize(const AParcel* parcel) {
    // There is no status to return here, so a null parcel looks the same as an empty one.
    if (parcel == nullptr) return 0;
    // The size is bounded by kMaxParcelDataSize, far below INT32_MAX.
    return static_cast<int32_t>(parcel->dataSize());
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    if (parcel == nullptr) return 0;
    // Clamped before the cast, so that a large position could not come out negative.
    size_t position = parcel->dataPosition();
    // Positions come from AParcel_setDataPosition (an int32) or from records.
    return static_cast<int32_t>(
        position > static_cast<size_t>(std::numeric_limits<int32_t>::max())
            ? std::numeric_limits<int32_t>::max()
            : position);
}

// Takes a const parcel because reading moves the position too. A position past the end is
// accepted: a read there fails, while a write fills the gap with zeros. With 8 bytes of data,
// position 12 and an int32 write give 16 bytes, of which bytes 8 to 11 are zero.
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // Refused before the cast to size_t, which would turn -1 into a huge position.
    if (position < 0) return STATUS_BAD_VALUE;
    parcel->setDataPosition(static_cast<size_t>(position));
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    return parcel != nullptr ? parcel->writeInt32(value) : STATUS_UNEXPECTED_NULL;
}

// The cast keeps the bits: 4294967295 is stored as -1, and AParcel_readUint32 casts it back.
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
    return AParcel_writeInt32(parcel, static_cast<int32_t>(value));
}

binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    return parcel != nullptr ? parcel->writeInt64(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
    return AParcel_writeInt64(parcel, static_cast<int64_t>(value));
}

binder_status_t AParcel_writeFloat(AParcel* parcel, float value) {
    return parcel != nullptr ? parcel->writeFloat(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeDouble(AParcel* parcel, double value) {
    return parcel != nullptr ? parcel->writeDouble(value) : STATUS_UNEXPECTED_NULL;
}

binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    return AParcel_writeInt32(parcel, value ? 1 : 0);
}

// Widening keeps the sign, so -1 is stored as the int32 -1, not as 255.
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
    return AParcel_writeInt32(parcel, value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readInt32(value);
}

binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
    // Checked here because the inner call sees only the address of raw; a null parcel is left for
    // that call to refuse. Going through raw also leaves *value untouched when the read fails.
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = AParcel_readInt32(parcel, &raw);
    if (status == STATUS_OK) *value = static_cast<uint32_t>(raw);
    return status;
}

binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readInt64(value);
}

binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int64_t raw = 0;
    binder_status_t status = AParcel_readInt64(parcel, &raw);
    if (status == STATUS_OK) *value = static_cast<uint64_t>(raw);
    return status;
}

binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readFloat(value);
}

binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readDouble(value);
}

binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = AParcel_readInt32(parcel, &raw);
    // Any non-zero record reads as true, not just the 1 that AParcel_writeBool stores.
    if (status == STATUS_OK) *value = raw != 0;
    return status;
}

binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t raw = 0;
    binder_status_t status = AParcel_readInt32(parcel, &raw);
    // Keeps the low eight bits with no range check: a record holding 300 reads as 44.
    if (status == STATUS_OK) *value = static_cast<int8_t>(raw);
    return status;
}

// length counts bytes without a terminator, and -1 writes a null string. A null pointer is refused
// only when length is above 0; a length below -1 is STATUS_BAD_VALUE. "hello" with length 5 takes
// 12 bytes: 4 for the size and 8 for the padded text.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    return parcel != nullptr ? parcel->writeString(string, length) : STATUS_UNEXPECTED_NULL;
}

// The allocator is asked for the length plus a terminator, so 6 for "hello", or for -1 when the
// string is null. stringData is handed to it unchecked and may be null.
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readString(stringData, allocator);
}

binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length) {
    return parcel != nullptr ? parcel->writeByteArray(arrayData, length) : STATUS_UNEXPECTED_NULL;
}

// Unlike for a string, the allocator gets the exact element count, with no terminator. It is
// called for an empty array too, and may then leave the buffer null.
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readByteArray(arrayData, allocator);
}

// A null binder is a valid value: it writes a record but adds no object table entry. The caller
// keeps its own reference either way.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    return parcel != nullptr ? parcel->writeStrongBinder(binder) : STATUS_UNEXPECTED_NULL;
}

// A null *binder with STATUS_OK means that a null was sent; on failure *binder is not written.
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readStrongBinder(binder);
}

// An OK status takes 4 bytes. Any other takes at least 12; with the message "oops" it is 16:
// exception, message size, text and error code.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->writeStatusHeader(*status);
}

// The returned code tells only whether the header could be read; the exception that was sent, if
// any, is in *status, which is set only on STATUS_OK.
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readStatusHeader(status);
}
