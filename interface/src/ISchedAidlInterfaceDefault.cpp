#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>

#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

namespace {
/* The answer of an operation that this object does not provide: the same
 * status that a service gives for a code it does not know. */
::ndk::ScopedAStatus unknownTransaction() {
    return ::ndk::ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}
}  // namespace

::ndk::ScopedAStatus ISchedAidlInterfaceDefault::cur_time(int64_t /*in_time*/,
                                                          const std::string& /*in_name*/,
                                                          int32_t /*in_source*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus ISchedAidlInterfaceDefault::get_sched_data(const std::string& /*in_query*/,
                                                                std::string* /*_aidl_return*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus ISchedAidlInterfaceDefault::sched_msg(int32_t /*in_kind*/,
                                                           const std::string& /*in_text*/,
                                                           int32_t /*in_value*/) {
    return unknownTransaction();
}

::ndk::ScopedAStatus ISchedAidlInterfaceDefault::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = 0;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus ISchedAidlInterfaceDefault::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = "";
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder ISchedAidlInterfaceDefault::asBinder() {
    return ::ndk::SpAIBinder();
}

bool ISchedAidlInterfaceDefault::isRemote() {
    return false;
}

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
