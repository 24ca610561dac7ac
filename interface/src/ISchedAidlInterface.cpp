/*
 * The interface's own unit: its static members, the transaction dispatcher and
 * the registration of its binder class.
 *
 * Load-time order, which the order of definitions in this unit gives:
 *   1. hash, the inline member of the header, is filled (guarded: once per
 *      process, by whichever module carrying the declaration gets there
 *      first), and its destruction is registered;
 *   2. the binder class is defined with the dispatcher and the user-data
 *      callbacks, then its dump and shell-command callbacks are set and its
 *      description attached;
 *   3. the release of default_impl is registered.
 * Unload runs the registered releases in reverse: default_impl is dropped
 * (destroying a default implementation that only it held) while hash is
 * still intact, then hash is destroyed. The class is never undefined.
 */
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <hwsched/binder_description.h>

#include <memory>
#include <string>

#include "interface_class.h"

/* Part of the platform's newer version node. Bound weakly so that the library
 * loads on a platform without it, yet called without a test: the library
 * needs a platform that offers it. */
extern "C" void AIBinder_Class_setHandleShellCommand(
        AIBinder_Class* clazz, AIBinder_handleShellCommand handleShellCommand)
        __attribute__((weak));

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

const char* ISchedAidlInterface::descriptor = "vendor.zelto.hardware.hwsched.ISchedAidlInterface";

namespace {

/* Odr-uses hash ahead of everything below, so that this unit's static
 * initialisation fills it (step 1) before the class is defined (step 2). */
[[maybe_unused]] const std::string* const kHashFilledBeforeClass = &ISchedAidlInterface::hash;

/* The binder object's user data owns the service implementation as an
 * ndk::ICInterface; the stub made the binder for itself, so the object is an
 * ISchedAidlInterface. Empty for a null binder or one without user data. */
std::shared_ptr<ISchedAidlInterface> serviceOf(AIBinder* binder) {
    return std::static_pointer_cast<ISchedAidlInterface>(
            ::ndk::ICInterface::ICInterfaceData::getInterface(binder));
}

/* A binder without a service implementation cannot run an operation: it is
 * answered as the dump and shell-command entries answer it. */
constexpr binder_status_t kNoServiceImplementation = STATUS_DEAD_OBJECT;

/* The two-way reply: the status header, then the result only when the call
 * status is OK. A call status that is not OK is carried, not a failure. */
template <typename WriteResult>
binder_status_t writeTwoWayReply(AParcel* out, const ::ndk::ScopedAStatus& call,
                                 WriteResult writeResult) {
    binder_status_t status = AParcel_writeStatusHeader(out, call.get());
    if (status != STATUS_OK) return status;
    if (!AStatus_isOk(call.get())) return STATUS_OK;
    return writeResult();
}

/* Locals are declared so that they go in the order of the clean-up step: the
 * status handle first, then the result text, then the argument text. */

binder_status_t onCurTime(ISchedAidlInterface* service, const AParcel* in) {
    int64_t in_time = 0;
    std::string in_name;
    int32_t in_source = 0;
    ::ndk::ScopedAStatus call;

    binder_status_t status = ::ndk::AParcel_readData(in, &in_time);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_readData(in, &in_name);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_readData(in, &in_source);
    if (status != STATUS_OK) return status;
    if (service == nullptr) return kNoServiceImplementation;

    // One-way: the call status stays here and the reply stays empty; the
    // transport status is that of the last read.
    call = service->cur_time(in_time, in_name, in_source);
    return status;
}

binder_status_t onGetSchedData(ISchedAidlInterface* service, const AParcel* in, AParcel* out) {
    std::string in_query;
    std::string result;
    ::ndk::ScopedAStatus call;

    binder_status_t status = ::ndk::AParcel_readData(in, &in_query);
    if (status != STATUS_OK) return status;
    if (service == nullptr) return kNoServiceImplementation;

    call = service->get_sched_data(in_query, &result);
    return writeTwoWayReply(out, call, [&] { return ::ndk::AParcel_writeData(out, result); });
}

binder_status_t onSchedMsg(ISchedAidlInterface* service, const AParcel* in) {
    int32_t in_kind = 0;
    std::string in_text;
    int32_t in_value = 0;
    ::ndk::ScopedAStatus call;

    binder_status_t status = ::ndk::AParcel_readData(in, &in_kind);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_readData(in, &in_text);
    if (status != STATUS_OK) return status;
    status = ::ndk::AParcel_readData(in, &in_value);
    if (status != STATUS_OK) return status;
    if (service == nullptr) return kNoServiceImplementation;

    call = service->sched_msg(in_kind, in_text, in_value);
    return status;
}

/* The two queries are answered here with the stub's fixed values, whatever
 * the service implementation is, and also for a binder without one. */

binder_status_t onGetInterfaceHash(AParcel* out) {
    std::string hashText = ISchedAidlInterface::hash;
    ::ndk::ScopedAStatus call(AStatus_newOk());
    return writeTwoWayReply(out, call, [&] { return ::ndk::AParcel_writeData(out, hashText); });
}

binder_status_t onGetInterfaceVersion(AParcel* out) {
    ::ndk::ScopedAStatus call(AStatus_newOk());
    return writeTwoWayReply(out, call,
                            [&] { return AParcel_writeInt32(out, ISchedAidlInterface::version); });
}

}  // namespace

/* Only the binder class holds this function: it is not exported. */
static binder_status_t _aidl_vendor_zelto_hardware_hwsched_ISchedAidlInterface_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    // Held until every other local of the branch has gone, so that a service
    // implementation whose last owner this is goes after the reply is written.
    std::shared_ptr<ISchedAidlInterface> service = serviceOf(binder);

    binder_status_t status = STATUS_UNKNOWN_TRANSACTION;
    switch (code) {
        case ISchedAidlInterface::TRANSACTION_cur_time:
            status = onCurTime(service.get(), in);
            break;
        case ISchedAidlInterface::TRANSACTION_get_sched_data:
            status = onGetSchedData(service.get(), in, out);
            break;
        case ISchedAidlInterface::TRANSACTION_sched_msg:
            status = onSchedMsg(service.get(), in);
            break;
        case ISchedAidlInterface::TRANSACTION_getInterfaceHash:
            status = onGetInterfaceHash(out);
            break;
        case ISchedAidlInterface::TRANSACTION_getInterfaceVersion:
            status = onGetInterfaceVersion(out);
            break;
        default:
            // Not in the table: nothing is read, nothing written.
            break;
    }
    return status;
}

namespace {

/* What the dispatcher above reads and writes, for tools that call or watch
 * the interface by method name (hwsched/binder_description.h). */
constexpr AHwschedParameter kCurTimeArguments[] = {
        {AHWSCHED_TYPE_INT64, "time"},
        {AHWSCHED_TYPE_STRING, "name"},
        {AHWSCHED_TYPE_INT32, "source"},
};
constexpr AHwschedParameter kQueryArgument[] = {{AHWSCHED_TYPE_STRING, "query"}};
constexpr AHwschedParameter kTextResult[] = {{AHWSCHED_TYPE_STRING, nullptr}};
constexpr AHwschedParameter kSchedMsgArguments[] = {
        {AHWSCHED_TYPE_INT32, "kind"},
        {AHWSCHED_TYPE_STRING, "text"},
        {AHWSCHED_TYPE_INT32, "value"},
};
constexpr AHwschedParameter kVersionResult[] = {{AHWSCHED_TYPE_INT32, nullptr}};

constexpr AHwschedMethod kMethods[] = {
        {"cur_time", ISchedAidlInterface::TRANSACTION_cur_time, AHWSCHED_METHOD_ONEWAY,
         kCurTimeArguments, 3, nullptr, 0},
        {"get_sched_data", ISchedAidlInterface::TRANSACTION_get_sched_data,
         AHWSCHED_METHOD_STATUS_HEADER, kQueryArgument, 1, kTextResult, 1},
        {"sched_msg", ISchedAidlInterface::TRANSACTION_sched_msg, AHWSCHED_METHOD_ONEWAY,
         kSchedMsgArguments, 3, nullptr, 0},
        {"getInterfaceHash", ISchedAidlInterface::TRANSACTION_getInterfaceHash,
         AHWSCHED_METHOD_STATUS_HEADER, nullptr, 0, kTextResult, 1},
        {"getInterfaceVersion", ISchedAidlInterface::TRANSACTION_getInterfaceVersion,
         AHWSCHED_METHOD_STATUS_HEADER, nullptr, 0, kVersionResult, 1},
};

/* A failed definition is silent: the handle stays null and loading goes on. */
AIBinder_Class* defineInterfaceClass() {
    AIBinder_Class* clazz = AIBinder_Class_define(
            ISchedAidlInterface::descriptor, ::ndk::ICInterface::ICInterfaceData::onCreate,
            ::ndk::ICInterface::ICInterfaceData::onDestroy,
            _aidl_vendor_zelto_hardware_hwsched_ISchedAidlInterface_onTransact);
    if (clazz != nullptr) {
        AIBinder_Class_setOnDump(clazz, ::ndk::ICInterface::ICInterfaceData::onDump);
        AIBinder_Class_setHandleShellCommand(clazz,
                                             ::ndk::ICInterface::ICInterfaceData::handleShellCommand);
        // The table is fixed and keeps every rule: only memory could fail
        // it, and a class without a description still serves.
        (void)AHwschedDescription_attach(clazz, kMethods, sizeof(kMethods) / sizeof(kMethods[0]));
    }
    return clazz;
}

}  // namespace

/* Stored only once both callbacks are set; never released. */
static AIBinder_Class* const _aidl_vendor_zelto_hardware_hwsched_ISchedAidlInterface_class =
        defineInterfaceClass();

/* Defined after the class so that its release is registered after it, and
 * so runs at unload before hash is destroyed. */
std::shared_ptr<ISchedAidlInterface> ISchedAidlInterface::default_impl;

const AIBinder_Class* internal::interfaceClass() {
    return _aidl_vendor_zelto_hardware_hwsched_ISchedAidlInterface_class;
}

ISchedAidlInterface::ISchedAidlInterface() {}

ISchedAidlInterface::~ISchedAidlInterface() {}

bool ISchedAidlInterface::setDefaultImpl(const std::shared_ptr<ISchedAidlInterface>& impl) {
    if (impl == nullptr) return false;
    // Copy-assignment takes the new owner before the old one is dropped, so
    // installing the installed object again keeps it alive.
    default_impl = impl;
    return true;
}

const std::shared_ptr<ISchedAidlInterface>& ISchedAidlInterface::getDefaultImpl() {
    return default_impl;
}

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
