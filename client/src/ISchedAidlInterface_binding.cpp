/*
 * Binding binder references to interface objects, and interface references
 * inside parcels.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>

#include "interface_class.h"

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

std::shared_ptr<ISchedAidlInterface> ISchedAidlInterface::fromBinder(
        const ::ndk::SpAIBinder& binder) {
    // Refused for null, and for a binder whose descriptor is another
    // interface's.
    if (!AIBinder_associateClass(binder.get(), internal::interfaceClass())) return nullptr;

    // A binder of this process carries the object it was made for.
    std::shared_ptr<::ndk::ICInterface> local =
            ::ndk::ICInterface::ICInterfaceData::getInterface(binder.get());
    if (local != nullptr) return std::static_pointer_cast<ISchedAidlInterface>(local);

    // Proxies are never shared: each call makes a new one, with caches of its
    // own.
    return ::ndk::SharedRefBase::make<BpSchedAidlInterface>(binder);
}

binder_status_t ISchedAidlInterface::writeToParcel(
        AParcel* parcel, const std::shared_ptr<ISchedAidlInterface>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    // A service object makes its binder here on first use; an object without
    // a binder is written as a null one.
    ::ndk::SpAIBinder binder = instance->asBinder();
    return AParcel_writeStrongBinder(parcel, binder.get());
}

binder_status_t ISchedAidlInterface::readFromParcel(
        const AParcel* parcel, std::shared_ptr<ISchedAidlInterface>* instance) {
    if (instance == nullptr) return STATUS_UNEXPECTED_NULL;
    ::ndk::SpAIBinder binder;
    binder_status_t ret = AParcel_readStrongBinder(parcel, binder.getR());
    if (ret != STATUS_OK) return ret;
    // Move-assignment puts the new value in place before the previous object
    // loses this reference. A null binder or one of another interface empties
    // the reference; the read itself still succeeded.
    *instance = fromBinder(binder);
    return STATUS_OK;
}

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
