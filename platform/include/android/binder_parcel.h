/*
 * Parcels: typed values written one after another and read back in the same
 * order. A read past the end fails with STATUS_NOT_ENOUGH_DATA and leaves the
 * position where it was; a length that lies fails with STATUS_BAD_VALUE. A
 * write that would take the parcel past its size or object limit fails with
 * STATUS_NO_MEMORY and leaves it as it was. A null parcel or target is
 * STATUS_UNEXPECTED_NULL.
 *
 * Threading: a parcel is used by one thread at a time (reads move its
 * position); different parcels may be used on different threads at once.
 * Ownership: a parcel owns copies of what is written into it (strings and
 * arrays are copied, binders referenced), and the values read out of it
 * belong to the reader.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

#include <android/binder_status.h>

__BEGIN_DECLS

struct AIBinder;
typedef struct AIBinder AIBinder;

struct AParcel;
typedef struct AParcel AParcel;

/* Asked for the storage of a string being read, on the reading thread during
 * the read; stringData is the reader's, passed through as given. length is the
 * number of bytes including the terminating NUL, or -1 for a null string.
 * Returns false
 * to refuse, which fails the read (STATUS_UNEXPECTED_NULL for a null string,
 * STATUS_NO_MEMORY otherwise) and leaves the position where it was;
 * otherwise *buffer is where the platform writes length bytes (the text,
 * then NUL). */
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);

/* Asked for the storage of a byte array being read: length is the number of
 * elements, or -1 for a null array. */
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);

/* A new empty parcel, owned by the caller (null when out of memory). */
AParcel* AParcel_create(void);
/* Releases the parcel and every binder reference it holds; null is ignored. */
void AParcel_delete(AParcel* parcel);

int32_t AParcel_getDataSize(const AParcel* parcel);
int32_t AParcel_getDataPosition(const AParcel* parcel);
/* STATUS_BAD_VALUE for a negative position; a position past the end is kept
 * and makes the next read fail. */
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value);
binder_status_t AParcel_writeFloat(AParcel* parcel, float value);
binder_status_t AParcel_writeDouble(AParcel* parcel, double value);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value);

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value);
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value);
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value);

/* length is the number of bytes of string, without a terminator; a null
 * string is written with string == NULL and length -1. */
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

/* A null array is written with arrayData == NULL and length -1. */
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length);
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator);

/* The parcel takes a strong reference of its own; the caller keeps its own.
 * binder may be null. */
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
/* On success *binder holds a new strong reference for the caller, or null.
 * The parcel keeps a reference of its own to every binder in it until it is
 * deleted, so a proxy read from a reply stays alive while the reply does. */
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
/* On success *status holds a new status, owned by the caller, equal to the
 * one written. */
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

__END_DECLS
