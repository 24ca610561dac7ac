#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>

#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include "interface_class.h"

namespace ndk {
template class BnCInterface<::aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface>;
}  // namespace ndk

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

BnSchedAidlInterface::BnSchedAidlInterface() {}

BnSchedAidlInterface::~BnSchedAidlInterface() {}

::ndk::ScopedAStatus BnSchedAidlInterface::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = ISchedAidlInterface::version;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnSchedAidlInterface::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = ISchedAidlInterface::hash;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder BnSchedAidlInterface::createBinder() {
    // The create callback takes its shared reference with ref(), which joins
    // the ownership that shared creation began.
    AIBinder* binder = AIBinder_new(internal::interfaceClass(),
                                    static_cast<void*>(static_cast<::ndk::ICInterface*>(this)));
    // Null only after a failed class definition at load; there is nothing to
    // mark then.
    if (binder != nullptr) AIBinder_markVintfStability(binder);
    return ::ndk::SpAIBinder(binder);
}

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
