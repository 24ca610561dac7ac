/*
 * BnSchedAidlInterface: the base of a service implementation.
 *
 * Derive from it, provide cur_time, get_sched_data and sched_msg, make the
 * object with ndk::SharedRefBase::make and hand out asBinder(). The version
 * and hash queries are final: every caller, local or remote, gets 1 and
 * ISchedAidlInterface::hash. Incoming transactions call the operations on the
 * platform's threads, concurrently with each other; any serialisation is the
 * implementation's own.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/BnCInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/export.h>

#include <cstdint>
#include <string>

namespace ndk {
/* One instantiation, in the library, shared by every service. */
extern template class HWSCHED_EXPORT BnCInterface<::aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface>;
}  // namespace ndk

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

class HWSCHED_EXPORT BnSchedAidlInterface : public ::ndk::BnCInterface<ISchedAidlInterface> {
  public:
    BnSchedAidlInterface();
    virtual ~BnSchedAidlInterface();

    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

  protected:
    /* A new binder object of the interface's class, marked VINTF-stable
     * before anyone else can see it; its user data owns this object. */
    ::ndk::SpAIBinder createBinder() override;
};

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
