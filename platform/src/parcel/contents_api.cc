// The AHwschedParcel_* calls of hwsched/binder_forwarding.h: a parcel's
// bytes and object table as they are, for a forwarder that does not know the
// records. Every argument is checked; nothing here trusts a size or index.
#include "parcel/parcel.h"

#include <hwsched/binder_forwarding.h>

#include <utility>
#include <vector>

using hwsched::core::StrongBinder;

binder_status_t AHwschedParcel_getData(const AParcel* parcel, const uint8_t** data, size_t* size) {
    if (parcel == nullptr || data == nullptr || size == nullptr) return STATUS_UNEXPECTED_NULL;
    *size = parcel->dataSize();
    *data = *size > 0 ? parcel->data() : nullptr;
    return STATUS_OK;
}

int32_t AHwschedParcel_getObjectCount(const AParcel* parcel) {
    // Bounded by kMaxParcelObjects, far below INT32_MAX.
    return parcel != nullptr ? static_cast<int32_t>(parcel->objects().size()) : 0;
}

binder_status_t AHwschedParcel_getObject(const AParcel* parcel, int32_t index, AIBinder** binder) {
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    if (index < 0 || static_cast<size_t>(index) >= parcel->objects().size()) {
        return STATUS_BAD_INDEX;
    }
    *binder = StrongBinder::retain(parcel->objects()[static_cast<size_t>(index)].get()).release();
    return STATUS_OK;
}

binder_status_t AHwschedParcel_setContents(AParcel* parcel, const uint8_t* data, size_t size,
                                           AIBinder* const* objects, int32_t count) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (count < 0 || static_cast<size_t>(count) > hwsched::parcel::kMaxParcelObjects ||
        size > hwsched::parcel::kMaxParcelDataSize) {
        return STATUS_BAD_VALUE;
    }
    if ((data == nullptr && size > 0) || (objects == nullptr && count > 0)) {
        return STATUS_UNEXPECTED_NULL;
    }
    std::vector<StrongBinder> table;
    table.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) table.push_back(StrongBinder::retain(objects[i]));
    return parcel->setContents(data, size, std::move(table));
}
