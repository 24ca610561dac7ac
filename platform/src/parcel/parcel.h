/*
 * AParcel: a buffer of typed records plus a table of the binder objects that
 * the records name. The record format is written down in parcel.cc.
 *
 * A parcel belongs to one thread at a time (no locks). Reads take a const
 * parcel and move its position, which is therefore mutable.
 *
 * Object table: every strong-binder record carries an index into objects();
 * each entry holds one strong reference, dropped with the parcel. A table
 * entry may be empty: the runtime fills a received parcel with an empty
 * entry for a reference that it could not resolve, and reading that entry
 * fails with STATUS_BAD_VALUE, as does an index outside the table. Record
 * bytes are never used as a pointer.
 *
 * The parcel layer makes no OS calls.
 */
#pragma once

#include "core/strong_binder.h"
#include "parcel/storage.h"

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hwsched::parcel {

// The most data bytes one parcel holds. A local parcel may be larger than
// the largest transaction the wire carries (1 MiB), but a writer that runs
// away fails here instead of exhausting the process's memory.
inline constexpr size_t kMaxParcelDataSize = 64u * 1024 * 1024;
// The most entries in one parcel's object table. Each entry is a strong
// reference, and on the wire an id that the receiver must look up and count;
// a parcel of 1 MiB holds at most 131072 binder records, and one that carries
// more than this many objects is a bug or an attack, not an interface.
inline constexpr size_t kMaxParcelObjects = 16384;

// Whether a thread reuses the parcel objects it frees (see parcel.cc). Not
// under AddressSanitizer, which must still see a use after AParcel_delete.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HWSCHED_PARCEL_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HWSCHED_PARCEL_ADDRESS_SANITIZER)
inline constexpr bool kReusesFreedParcels = false;
#else
inline constexpr bool kReusesFreedParcels = true;
#endif

}  // namespace hwsched::parcel

struct AParcel {
  public:
    AParcel() = default;
    // Gives the data storage to the thread's spares (see parcel.cc).
    ~AParcel();
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;

    // An empty parcel on the heap, null when memory runs out: one that this
    // thread freed through destroy() when there is one (see parcel.cc).
    static AParcel* make();
    // Frees a parcel from make() or new (null is ignored): its references are
    // dropped at once, and the thread may keep the emptied object for its
    // next make(). A parcel may be freed on any thread.
    static void destroy(AParcel* parcel);

    // Record bytes (dataSize() of them) and object table, for the runtime to
    // send; valid until the parcel changes.
    const uint8_t* data() const { return mData.data() + mBase; }
    const std::vector<hwsched::core::StrongBinder>& objects() const { return mObjects; }

    // Replaces the contents with received bytes and an object table (an entry
    // may be empty: unresolved). Position 0 afterwards. STATUS_BAD_VALUE, with
    // the parcel unchanged, when either exceeds its limit.
    [[nodiscard]] binder_status_t setContents(std::vector<uint8_t> data,
                                              std::vector<hwsched::core::StrongBinder> objects);
    // The same with the bytes copied from data[0..size), into storage that
    // this thread has kept from parcels it freed when there is some.
    [[nodiscard]] binder_status_t setContents(const uint8_t* data, size_t size,
                                              std::vector<hwsched::core::StrongBinder> objects);
    // The same with the data taken over where it lies: the bytes of storage
    // from offset to its end (a received frame whose payload is its tail).
    // STATUS_BAD_VALUE, with the parcel unchanged, for an offset past the end.
    [[nodiscard]] binder_status_t setContents(hwsched::parcel::Bytes storage, size_t offset,
                                              std::vector<hwsched::core::StrongBinder> objects);

    size_t dataSize() const { return mData.size() - mBase; }
    size_t dataPosition() const { return mPosition; }
    // Any position is kept; one past the end makes the next read fail.
    void setDataPosition(size_t position) const { mPosition = position; }

    [[nodiscard]] binder_status_t writeInt32(int32_t value);
    [[nodiscard]] binder_status_t writeInt64(int64_t value);
    [[nodiscard]] binder_status_t writeFloat(float value);
    [[nodiscard]] binder_status_t writeDouble(double value);
    // A null string or array: data null and size -1.
    [[nodiscard]] binder_status_t writeString(const char* data, int32_t size);
    [[nodiscard]] binder_status_t writeByteArray(const int8_t* data, int32_t size);
    // binder may be null; the parcel takes a reference of its own.
    [[nodiscard]] binder_status_t writeStrongBinder(AIBinder* binder);
    [[nodiscard]] binder_status_t writeStatusHeader(const AStatus& status);
    // Whether writeStatusHeader() wrote the parcel's first record: the reply
    // of a served call that the caller reads as a status, which the monitor
    // shows. Replaced contents clear it.
    bool startsWithStatusHeader() const { return mStatusHeaderFirst; }

    [[nodiscard]] binder_status_t readInt32(int32_t* value) const;
    [[nodiscard]] binder_status_t readInt64(int64_t* value) const;
    [[nodiscard]] binder_status_t readFloat(float* value) const;
    [[nodiscard]] binder_status_t readDouble(double* value) const;
    [[nodiscard]] binder_status_t readString(void* stringData,
                                             AParcel_stringAllocator allocator) const;
    [[nodiscard]] binder_status_t readByteArray(void* arrayData,
                                                AParcel_byteArrayAllocator allocator) const;
    // On success *binder is a new strong reference for the caller, or null.
    [[nodiscard]] binder_status_t readStrongBinder(AIBinder** binder) const;
    // On success *status is a new status owned by the caller.
    [[nodiscard]] binder_status_t readStatusHeader(AStatus** status) const;

  private:
    class Reader;

    // Drops the contents, references and storage beyond what a kept parcel
    // may hold: the parcel is then as new.
    void empty();

    // Moves taken-over data to the front of its storage, so that writes see
    // plain storage.
    void dropBase();
    // Whether length more bytes at the position stay within kMaxParcelDataSize.
    bool fits(size_t length) const;
    // Writes size bytes at the position, growing the parcel as needed, then
    // zero padding to the next multiple of four.
    [[nodiscard]] binder_status_t writeRaw(const void* bytes, size_t size);
    // writeRaw() of N bytes, N a multiple of four; quick when appending.
    template <size_t N>
    [[nodiscard]] binder_status_t writeFixed(const void* bytes);
    [[nodiscard]] binder_status_t writeBlob(const void* bytes, int32_t size);
    [[nodiscard]] binder_status_t writeStatusRecords(const AStatus& status);

    // The data is mData[mBase..]: bytes before mBase belong to the frame
    // that the data was taken over from.
    hwsched::parcel::Bytes mData;
    size_t mBase = 0;
    std::vector<hwsched::core::StrongBinder> mObjects;
    mutable size_t mPosition = 0;
    bool mStatusHeaderFirst = false;
};

namespace hwsched::parcel {

// Owns a parcel from AParcel::make().
struct ParcelDeleter {
    void operator()(AParcel* parcel) const { AParcel::destroy(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

}  // namespace hwsched::parcel
