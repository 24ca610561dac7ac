/*
 * Calls for programs that carry transactions whose layout they do not know
 * (a forwarder between hosts): a parcel's record bytes and its table of
 * binder objects, a parcel made from both, and the flags of the transaction
 * that a class's callback is running.
 *
 * A parcel is record bytes plus a table of binder objects. A binder record in
 * the bytes names an entry of the table by its index, never an address, so
 * bytes copied out of one parcel and put into another with a table of other
 * objects in the same order name those objects instead. Records are in the
 * host's byte order (little-endian on every host this platform builds for).
 * Parcels carry no file descriptors.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

/* The parcel's record bytes, all AParcel_getDataSize of them, whatever its
 * position: *data points into the parcel (null when it is empty) and stays
 * valid until the parcel changes or is deleted. STATUS_UNEXPECTED_NULL for a
 * null argument. */
binder_status_t AHwschedParcel_getData(const AParcel* parcel, const uint8_t** data, size_t* size);

/* How many entries the parcel's object table has (0 for a null parcel). */
int32_t AHwschedParcel_getObjectCount(const AParcel* parcel);

/* Entry `index` of the object table: on STATUS_OK *binder is a new strong
 * reference for the caller, or null for an entry that holds no object (a
 * reference the runtime could not resolve). STATUS_BAD_INDEX for an index
 * outside the table; STATUS_UNEXPECTED_NULL for a null argument. */
binder_status_t AHwschedParcel_getObject(const AParcel* parcel, int32_t index, AIBinder** binder);

/* Replaces the parcel's contents with a copy of data[0..size) and a table of
 * objects[0..count) (an entry may be null: it then holds no object, and
 * reading it fails with STATUS_BAD_VALUE); the parcel takes a strong
 * reference to each object and is positioned at 0. The bytes are not
 * checked here: every later read checks what it reads, as for a parcel that
 * came from another process. STATUS_BAD_VALUE, with the parcel unchanged,
 * for a negative count, more than 16384 objects, or more than 64 MiB of
 * bytes; STATUS_UNEXPECTED_NULL for a null parcel, or null data or objects
 * with a size or count above 0. */
binder_status_t AHwschedParcel_setContents(AParcel* parcel, const uint8_t* data, size_t size,
                                           AIBinder* const* objects, int32_t count);

/* The flags (FLAG_ONEWAY or 0) of the transaction whose class transaction
 * callback is running on the calling thread: the innermost one when
 * callbacks nest; 0 outside any. A callback's arguments do not say whether
 * the caller waits for its reply, and a forwarder must send a one-way
 * transaction on as one. */
binder_flags_t AHwschedBinder_getTransactionFlags(void);

__END_DECLS
