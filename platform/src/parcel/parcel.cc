/*
 * The parcel record format.
 *
 * A parcel's data is a sequence of records, each a multiple of four bytes
 * long, in the host's byte order (both ends of a transaction run on one
 * host). Nothing else marks a record's type: the reader must ask for what the
 * writer wrote, in the same order.
 *
 *   int32, uint32, float    4 bytes
 *   bool, byte              4 bytes: the value widened to int32
 *   int64, uint64, double   8 bytes
 *   string                  int32 size (bytes, no terminator; -1 for null),
 *                           then size bytes, zero padded to a multiple of 4
 *   byte array              int32 size (elements; -1 for null), then size
 *                           bytes, zero padded to a multiple of 4
 *   strong binder           int32 tag (kBinderNull or kBinderObject), int32
 *                           index into the object table (0 for null)
 *   status header           int32 exception; when it is not EX_NONE, a
 *                           string record (the message; empty for none) and
 *                           an int32 error code (service-specific error or
 *                           transport status, 0 otherwise)
 *
 * Reads never trust a size: a size below -1, or larger than the bytes that
 * remain, fails with STATUS_BAD_VALUE before any allocation, so storage is
 * bounded by what is actually present. A read that fails for any reason
 * leaves the position where it was.
 *
 * Writes fail with STATUS_NO_MEMORY once the data would pass
 * kMaxParcelDataSize, or the table kMaxParcelObjects entries, and then leave
 * the parcel as it was.
 *
 * A refused allocator fails the read: STATUS_UNEXPECTED_NULL when it refused
 * a null string or array (size -1; the reader cannot hold a null), else
 * STATUS_NO_MEMORY.
 */
#include "parcel/parcel.h"

#include "status/status.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

using hwsched::core::StrongBinder;
using hwsched::parcel::Bytes;
using hwsched::parcel::keepSmall;
using hwsched::parcel::keepSpare;
using hwsched::parcel::kMaxParcelDataSize;
using hwsched::parcel::kMaxParcelObjects;
using hwsched::parcel::kMinSpareCapacity;
using hwsched::parcel::takeSmall;
using hwsched::parcel::takeSpare;
using hwsched::parcel::kReusesFreedParcels;

// Room reserved by a parcel's first write: most requests and replies of an
// interface (a few integers and a short string) fit in it.
constexpr size_t kInitialCapacity = 256;

namespace {

constexpr int32_t kBinderNull = 0;
constexpr int32_t kBinderObject = 1;

struct BinderRecord {
    int32_t tag;
    int32_t index;
};
static_assert(sizeof(BinderRecord) == 8, "a strong-binder record is two int32 fields");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "fixed-size floating-point records");

constexpr size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

// From this size on, payload bytes are copied by copyLarge().
constexpr size_t kLargeCopy = 4096;
constexpr size_t kCopyBlock = 64;

// Copies size bytes in fixed blocks that the compiler turns into vector
// moves. The C library's memcpy takes a string-move instruction for large
// sizes, and on some processors that runs twenty times slower when the
// destination sits a few bytes ahead of the source within a cache line,
// which the record layout (4-byte aligned payloads after a size) makes
// common: a 64 KiB string took 34 us instead of 2.
void copyLarge(uint8_t* to, const uint8_t* from, size_t size) {
    size_t done = 0;
    for (; done + kCopyBlock <= size; done += kCopyBlock) {
        std::memcpy(to + done, from + done, kCopyBlock);
    }
    std::memcpy(to + done, from + done, size - done);
}

void copyBytes(void* to, const void* from, size_t size) {
    if (size >= kLargeCopy) {
        copyLarge(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), size);
    } else {
        std::memcpy(to, from, size);
    }
}

// A thread also keeps the parcel objects that it frees through
// AParcel::destroy(), with their small storage, for its next AParcel::make():
// a call's request and reply then cost no allocation at all. Two serve one
// call; a nested call makes new ones. A kept parcel holds less than
// kMinSpareCapacity of storage, so a thread keeps at most a few KiB this way.
constexpr size_t kKeptParcels = 2;

// The thread's kept parcels. Plain data, constant-initialised: reaching it
// takes no guard on the call path, and it stays readable after the thread's
// other thread-locals are destroyed.
struct KeptParcels {
    AParcel* parcels[kKeptParcels];
    size_t count;
    bool cleanupArmed;  // the thread's KeptParcelsCleanup exists
    bool gone;          // thread exit has freed them: keep no more
};

// Reached on every make() and destroy(): the initial-exec model makes that a
// plain load instead of a call into the dynamic loader (the calls took a
// twentieth of a local transaction). It takes sizeof(KeptParcels) bytes of
// the static TLS room that the C library keeps for libraries loaded later,
// so a dlopen still finds room.
__attribute__((tls_model("initial-exec"))) thread_local KeptParcels tKeptParcels{};

// Frees the kept parcels at thread exit. Made when the thread first keeps
// one.
struct KeptParcelsCleanup {
    KeptParcelsCleanup() { tKeptParcels.cleanupArmed = true; }
    ~KeptParcelsCleanup() {
        KeptParcels& kept = tKeptParcels;
        kept.gone = true;
        for (size_t i = 0; i < kept.count; ++i) delete kept.parcels[i];
        kept.count = 0;
    }
};

thread_local KeptParcelsCleanup tKeptParcelsCleanup;

// Whether the thread took the emptied parcel for its next make().
bool keepParcel(AParcel* parcel) {
    KeptParcels& kept = tKeptParcels;
    for (size_t i = 0; i < kept.count; ++i) {
        // Kept twice, it would go to two users at once.
        if (kept.parcels[i] == parcel) hwsched::core::fatal("AParcel_delete of a freed parcel");
    }
    if (kept.gone || kept.count == kKeptParcels) return false;
    if (!kept.cleanupArmed) {
        // Reaching the cleanup makes it, with its destructor registered.
        [[maybe_unused]] KeptParcelsCleanup& cleanup = tKeptParcelsCleanup;
        if (!kept.cleanupArmed) return false;
    }
    kept.parcels[kept.count++] = parcel;
    return true;
}

AParcel* takeParcel() {
    KeptParcels& kept = tKeptParcels;
    return kept.count > 0 ? kept.parcels[--kept.count] : nullptr;
}

}  // namespace

AParcel::~AParcel() {
    // Most parcels hold small storage or none: no call for those.
    if (mData.capacity() >= kMinSpareCapacity) keepSpare(mData);
}

AParcel* AParcel::make() {
    if (kReusesFreedParcels) {
        if (AParcel* kept = takeParcel()) return kept;
    }
    return new (std::nothrow) AParcel();
}

void AParcel::destroy(AParcel* parcel) {
    if (parcel == nullptr) return;
    if (kReusesFreedParcels) {
        // Emptied first: dropping a reference may run a binder's destroy
        // callback, which may itself make or free parcels on this thread.
        parcel->empty();
        if (keepParcel(parcel)) return;
    }
    delete parcel;
}

void AParcel::empty() {
    // Remade in place, so that every member starts as in a new parcel; only
    // small data storage stays. The destructor drops the references and
    // gives large storage to the spares.
    decltype(mData) storage;
    if (mData.capacity() < kMinSpareCapacity) {
        storage = std::move(mData);
        storage.clear();
    } else {
        // The large storage goes to the spares; small storage that this
        // parcel gave up for it, or another's, takes its place.
        storage = takeSmall();
    }
    this->~AParcel();
    new (this) AParcel();
    mData = std::move(storage);
}

// Reads records from a position of its own; commit() moves the parcel only
// once a compound read has fully succeeded.
class AParcel::Reader {
  public:
    explicit Reader(const AParcel& parcel) : mParcel(parcel), mPosition(parcel.mPosition) {}

    size_t remaining() const {
        size_t size = mParcel.dataSize();
        return mPosition < size ? size - mPosition : 0;
    }

    [[nodiscard]] binder_status_t read(void* out, size_t size) {
        if (remaining() < size) return STATUS_NOT_ENOUGH_DATA;
        std::memcpy(out, mParcel.data() + mPosition, size);
        mPosition += size;
        return STATUS_OK;
    }

    template <typename T>
    [[nodiscard]] binder_status_t read(T* value) {
        return read(value, sizeof(T));
    }

    // A size-prefixed blob: the size (>= -1), then, for size >= 0, where its
    // bytes start. The bytes and their padding must all be present.
    [[nodiscard]] binder_status_t readBlob(int32_t* size, const uint8_t** bytes) {
        if (binder_status_t status = read(size); status != STATUS_OK) return status;
        if (*size < -1) return STATUS_BAD_VALUE;
        if (*size == -1) return STATUS_OK;
        size_t length = padded(static_cast<size_t>(*size));
        if (length > remaining()) return STATUS_BAD_VALUE;
        *bytes = mParcel.data() + mPosition;
        mPosition += length;
        return STATUS_OK;
    }

    void commit() { mParcel.mPosition = mPosition; }

  private:
    const AParcel& mParcel;
    size_t mPosition;
};

binder_status_t AParcel::setContents(std::vector<uint8_t> data, std::vector<StrongBinder> objects) {
    return setContents(data.data(), data.size(), std::move(objects));
}

binder_status_t AParcel::setContents(const uint8_t* data, size_t size,
                                     std::vector<StrongBinder> objects) {
    if (size > kMaxParcelDataSize || objects.size() > kMaxParcelObjects) {
        return STATUS_BAD_VALUE;
    }
    mBase = 0;
    if (size >= kMinSpareCapacity && mData.capacity() < size) {
        Bytes spare = takeSpare(size);
        if (spare.capacity() > 0) {
            keepSmall(mData);
            mData = std::move(spare);
        }
    }
    if (size >= kLargeCopy) {
        mData.resize(size);
        copyLarge(mData.data(), data, size);
    } else {
        mData.assign(data, data + size);
    }
    mObjects = std::move(objects);
    mPosition = 0;
    mStatusHeaderFirst = false;
    return STATUS_OK;
}

binder_status_t AParcel::setContents(Bytes storage, size_t offset,
                                     std::vector<StrongBinder> objects) {
    if (offset > storage.size() || storage.size() - offset > kMaxParcelDataSize ||
        objects.size() > kMaxParcelObjects) {
        return STATUS_BAD_VALUE;
    }
    if (mData.capacity() < kMinSpareCapacity) {
        keepSmall(mData);
    } else {
        keepSpare(mData);
    }
    mData = std::move(storage);
    mBase = offset;
    mObjects = std::move(objects);
    mPosition = 0;
    mStatusHeaderFirst = false;
    return STATUS_OK;
}

void AParcel::dropBase() {
    if (mBase == 0) return;
    mData.erase(mData.begin(), mData.begin() + static_cast<std::ptrdiff_t>(mBase));
    mBase = 0;
}

bool AParcel::fits(size_t length) const {
    return mPosition <= kMaxParcelDataSize && length <= kMaxParcelDataSize - mPosition;
}

binder_status_t AParcel::writeRaw(const void* bytes, size_t size) {
    size_t length = padded(size);
    if (!fits(length)) return STATUS_NO_MEMORY;
    dropBase();
    size_t end = mPosition + length;
    if (mPosition == mData.size()) {
        // Appending, the common case: copy straight in, with no zero-fill
        // first, and start with room for a typical small transaction so that
        // its first few values do not each grow the buffer.
        if (end > mData.capacity()) {
            const size_t capacity = hwsched::parcel::storageCapacityFor(
                    std::max({end, 2 * mData.capacity(), kInitialCapacity}));
            if (capacity >= kMinSpareCapacity) {
                Bytes spare = takeSpare(end);
                if (spare.capacity() > 0) {
                    spare.assign(mData.begin(), mData.end());
                    mData.swap(spare);
                    keepSmall(spare);
                }
            }
            if (end > mData.capacity()) mData.reserve(capacity);
        }
        mData.resize(end);  // grows without filling
        uint8_t* at = mData.data() + mPosition;
        // The padding is in the record's last word: zeroed first, then the
        // bytes overwrite its front.
        if (length != size) std::memset(at + length - sizeof(uint32_t), 0, sizeof(uint32_t));
        copyBytes(at, bytes, size);
    } else {
        // A position moved back over data, or past the end (which leaves
        // zeros in between).
        if (end > mData.size()) mData.resize(end, 0);
        if (size > 0) copyBytes(mData.data() + mPosition, bytes, size);
        std::memset(mData.data() + mPosition + size, 0, length - size);
    }
    mPosition = end;
    return STATUS_OK;
}

template <size_t N>
binder_status_t AParcel::writeFixed(const void* bytes) {
    static_assert(N % 4 == 0, "a fixed-size record needs no padding");
    // Appending within the storage, as most values are: a copy of a size
    // that the compiler knows is a plain store.
    if (mBase == 0 && mPosition == mData.size() && mData.capacity() - mPosition >= N &&
        fits(N)) {
        mData.resize(mPosition + N);
        std::memcpy(mData.data() + mPosition, bytes, N);
        mPosition += N;
        return STATUS_OK;
    }
    return writeRaw(bytes, N);
}

binder_status_t AParcel::writeBlob(const void* bytes, int32_t size) {
    if (size < -1) return STATUS_BAD_VALUE;
    if (size > 0 && bytes == nullptr) return STATUS_UNEXPECTED_NULL;
    // The whole record is checked first: a size written alone would be a
    // lying record, and over existing data it would change bytes already there.
    if (!fits(sizeof(size) + (size > 0 ? padded(static_cast<size_t>(size)) : 0))) {
        return STATUS_NO_MEMORY;
    }
    binder_status_t status = writeFixed<sizeof(size)>(&size);
    if (status == STATUS_OK && size > 0) status = writeRaw(bytes, static_cast<size_t>(size));
    return status;
}

binder_status_t AParcel::writeInt32(int32_t value) { return writeFixed<sizeof(value)>(&value); }
binder_status_t AParcel::writeInt64(int64_t value) { return writeFixed<sizeof(value)>(&value); }
binder_status_t AParcel::writeFloat(float value) { return writeFixed<sizeof(value)>(&value); }
binder_status_t AParcel::writeDouble(double value) { return writeFixed<sizeof(value)>(&value); }

binder_status_t AParcel::writeString(const char* data, int32_t size) {
    return writeBlob(data, size);
}

binder_status_t AParcel::writeByteArray(const int8_t* data, int32_t size) {
    return writeBlob(data, size);
}

binder_status_t AParcel::writeStrongBinder(AIBinder* binder) {
    BinderRecord record{kBinderNull, 0};
    if (binder != nullptr) {
        if (mObjects.size() >= kMaxParcelObjects) return STATUS_NO_MEMORY;
        record = {kBinderObject, static_cast<int32_t>(mObjects.size())};
    }
    if (binder_status_t status = writeFixed<sizeof(record)>(&record); status != STATUS_OK) {
        return status;
    }
    if (binder != nullptr) mObjects.push_back(StrongBinder::retain(binder));
    return STATUS_OK;
}

binder_status_t AParcel::writeStatusHeader(const AStatus& status) {
    const bool first = mPosition == 0;
    binder_status_t result = writeStatusRecords(status);
    if (result == STATUS_OK && first) mStatusHeaderFirst = true;
    return result;
}

binder_status_t AParcel::writeStatusRecords(const AStatus& status) {
    if (status.isOk()) return writeInt32(status.exception());
    const std::string& message = status.message();
    if (message.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    // Exception, message record, error code: all checked before any is
    // written, so a refused header leaves the parcel as it was.
    if (!fits(3 * sizeof(int32_t) + padded(message.size()))) return STATUS_NO_MEMORY;
    binder_status_t result = writeInt32(status.exception());
    if (result == STATUS_OK) {
        result = writeString(message.data(), static_cast<int32_t>(message.size()));
    }
    if (result == STATUS_OK) result = writeInt32(status.errorCode());
    return result;
}

binder_status_t AParcel::readInt32(int32_t* value) const {
    Reader reader(*this);
    if (binder_status_t status = reader.read(value); status != STATUS_OK) return status;
    reader.commit();
    return STATUS_OK;
}

binder_status_t AParcel::readInt64(int64_t* value) const {
    Reader reader(*this);
    if (binder_status_t status = reader.read(value); status != STATUS_OK) return status;
    reader.commit();
    return STATUS_OK;
}

binder_status_t AParcel::readFloat(float* value) const {
    Reader reader(*this);
    if (binder_status_t status = reader.read(value); status != STATUS_OK) return status;
    reader.commit();
    return STATUS_OK;
}

binder_status_t AParcel::readDouble(double* value) const {
    Reader reader(*this);
    if (binder_status_t status = reader.read(value); status != STATUS_OK) return status;
    reader.commit();
    return STATUS_OK;
}

binder_status_t AParcel::readString(void* stringData, AParcel_stringAllocator allocator) const {
    Reader reader(*this);
    int32_t size = 0;
    const uint8_t* bytes = nullptr;
    if (binder_status_t status = reader.readBlob(&size, &bytes); status != STATUS_OK) {
        return status;
    }
    char* buffer = nullptr;
    if (size == -1) {
        // The allocator may accept a null string and leave buffer alone.
        if (!allocator(stringData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
        reader.commit();
        return STATUS_OK;
    }
    // size <= remaining bytes <= kMaxParcelDataSize, so size + 1 fits.
    if (!allocator(stringData, size + 1, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
    if (size > 0) copyBytes(buffer, bytes, static_cast<size_t>(size));
    buffer[size] = '\0';
    reader.commit();
    return STATUS_OK;
}

binder_status_t AParcel::readByteArray(void* arrayData, AParcel_byteArrayAllocator allocator) const {
    Reader reader(*this);
    int32_t size = 0;
    const uint8_t* bytes = nullptr;
    if (binder_status_t status = reader.readBlob(&size, &bytes); status != STATUS_OK) {
        return status;
    }
    int8_t* buffer = nullptr;
    if (!allocator(arrayData, size, &buffer)) {
        return size == -1 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
    }
    if (size > 0) {
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        copyBytes(buffer, bytes, static_cast<size_t>(size));
    }
    reader.commit();
    return STATUS_OK;
}

binder_status_t AParcel::readStrongBinder(AIBinder** binder) const {
    Reader reader(*this);
    BinderRecord record{};
    if (binder_status_t status = reader.read(&record); status != STATUS_OK) return status;
    AIBinder* result = nullptr;
    if (record.tag == kBinderObject) {
        if (record.index < 0 || static_cast<size_t>(record.index) >= mObjects.size()) {
            return STATUS_BAD_VALUE;
        }
        const StrongBinder& entry = mObjects[static_cast<size_t>(record.index)];
        if (!entry) return STATUS_BAD_VALUE;  // a reference the receiver could not resolve
        result = entry.get();
        result->incStrong();
    } else if (record.tag != kBinderNull) {
        return STATUS_BAD_VALUE;
    }
    reader.commit();
    *binder = result;
    return STATUS_OK;
}

binder_status_t AParcel::readStatusHeader(AStatus** status) const {
    Reader reader(*this);
    int32_t exception = EX_NONE;
    if (binder_status_t result = reader.read(&exception); result != STATUS_OK) return result;
    if (exception == EX_NONE) {
        // The common case: the shared OK status, nothing more to read.
        reader.commit();
        *status = AStatus::sharedOk();
        return STATUS_OK;
    }
    int32_t messageSize = -1;
    const uint8_t* messageBytes = nullptr;
    int32_t errorCode = 0;
    if (binder_status_t result = reader.readBlob(&messageSize, &messageBytes);
        result != STATUS_OK) {
        return result;
    }
    if (binder_status_t result = reader.read(&errorCode); result != STATUS_OK) return result;
    std::string message;
    if (messageSize > 0) {
        message.assign(reinterpret_cast<const char*>(messageBytes),
                       static_cast<size_t>(messageSize));
    }
    AStatus* made = AStatus::make(exception, errorCode, std::move(message));
    if (made == nullptr) return STATUS_NO_MEMORY;
    reader.commit();
    *status = made;
    return STATUS_OK;
}
