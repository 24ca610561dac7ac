/*
 * ISchedAidlInterface, version 1: the contract shared by clients and
 * services.
 *
 * A client turns a binder into an interface object with fromBinder() and
 * calls it; a service derives its implementation from BnSchedAidlInterface.
 * Every operation returns a status; a result argument is meaningful only when
 * that status is OK.
 *
 * Threading: a proxy's operations may be called from any thread, several at
 * once; each blocks only its caller (the one-way ones until sent). A service's
 * operations run on the platform's threads (binder_ibinder.h): get_sched_data
 * and the two queries on several threads at once, the one-way cur_time and
 * sched_msg of one service object one at a time, each client's in the order
 * it sent them. Arguments are the caller's, read during the call; a result is
 * written into the caller's object.
 *
 * Transactions (every one carries FLAG_PRIVATE_VENDOR):
 *   1         cur_time             one-way   int64, string, int32
 *   2         get_sched_data       two-way   string -> status header [, string]
 *   3         sched_msg            one-way   int32, string, int32
 *   16777214  getInterfaceHash     two-way   -> status header [, string]
 *   16777215  getInterfaceVersion  two-way   -> status header [, int32]
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>

#include <aidl/vendor/zelto/hardware/hwsched/export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

class ISchedAidlInterfaceDefault;
class BpSchedAidlInterface;
class BnSchedAidlInterface;

class HWSCHED_EXPORT ISchedAidlInterface : public ::ndk::ICInterface {
  public:
    typedef ISchedAidlInterfaceDefault DefaultType;
    typedef BpSchedAidlInterface BpType;
    typedef BnSchedAidlInterface BnType;

    static const char* descriptor;
    ISchedAidlInterface();
    virtual ~ISchedAidlInterface();

    /* One object for the whole process: every module that carries this
     * declaration shares it, and the first to initialise it fills it. */
    static inline const std::string hash = "c2816c5eaacfdb19a786ac0b4395a571b0af25f3";
    static constexpr int32_t version = 1;

    static constexpr uint32_t TRANSACTION_cur_time = FIRST_CALL_TRANSACTION + 0;
    static constexpr uint32_t TRANSACTION_get_sched_data = FIRST_CALL_TRANSACTION + 1;
    static constexpr uint32_t TRANSACTION_sched_msg = FIRST_CALL_TRANSACTION + 2;
    static constexpr uint32_t TRANSACTION_getInterfaceHash = 16777214;
    static constexpr uint32_t TRANSACTION_getInterfaceVersion = 16777215;

    /* The local implementation itself for a binder of this process, a new
     * proxy for a binder of another process, empty for null or for a binder
     * of another interface. The result is a new owner of the object; a proxy
     * holds a strong reference of its own to the binder. */
    static std::shared_ptr<ISchedAidlInterface> fromBinder(const ::ndk::SpAIBinder& binder);
    /* An interface reference travels as one strong-binder entry; an empty
     * reference as a null binder. */
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<ISchedAidlInterface>& instance);
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<ISchedAidlInterface>* instance);

    /* The process-wide fallback for operations that a service does not know.
     * Install it before any call can fall back to it; it is read without a
     * lock. False, with nothing changed, for an empty reference. */
    static bool setDefaultImpl(const std::shared_ptr<ISchedAidlInterface>& impl);
    static const std::shared_ptr<ISchedAidlInterface>& getDefaultImpl();

    virtual ::ndk::ScopedAStatus cur_time(int64_t in_time, const std::string& in_name,
                                          int32_t in_source) = 0;
    virtual ::ndk::ScopedAStatus get_sched_data(const std::string& in_query,
                                                std::string* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus sched_msg(int32_t in_kind, const std::string& in_text,
                                           int32_t in_value) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

  private:
    static std::shared_ptr<ISchedAidlInterface> default_impl;
};

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl

// The ready fallback implementation, so that DefaultType is complete here.
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>
