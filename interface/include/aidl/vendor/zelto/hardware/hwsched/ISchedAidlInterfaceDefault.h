/*
 * ISchedAidlInterfaceDefault: a ready fallback implementation, to install
 * with ISchedAidlInterface::setDefaultImpl or to derive a fallback from.
 *
 * Its three operations answer STATUS_UNKNOWN_TRANSACTION and touch nothing;
 * the version query answers 0 and the hash query "", both OK, which are not
 * the interface's own version and hash. It has no binder and is not remote.
 * Make it, like every interface object, with ndk::SharedRefBase::make.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/export.h>

#include <cstdint>
#include <string>

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

class HWSCHED_EXPORT ISchedAidlInterfaceDefault : public ISchedAidlInterface {
  public:
    ::ndk::ScopedAStatus cur_time(int64_t in_time, const std::string& in_name,
                                  int32_t in_source) override;
    ::ndk::ScopedAStatus get_sched_data(const std::string& in_query,
                                        std::string* _aidl_return) override;
    ::ndk::ScopedAStatus sched_msg(int32_t in_kind, const std::string& in_text,
                                   int32_t in_value) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;
    ::ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
