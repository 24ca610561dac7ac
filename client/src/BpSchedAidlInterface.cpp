/*
 * Turns each interface call into a transaction on the remote binder. Every operation hands
 * runProxyCall its code, its kind and three callables: one writes the arguments, one reads the
 * reply and one makes the same call on a default implementation. The version and hash queries look
 * in their caches first and fill them only from a reply that was read successfully. The callables
 * capture the caller's arguments by reference.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>

#include <android/binder_interface_utils.h>

#include "proxy_call.h"

// The definition that the header's extern template promises; without it, code that uses the base
// class would fail to link.
template class ndk::BpCInterface<::aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface>;

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

using internal::CallKind;
using internal::NoReply;
using internal::runProxyCall;
using internal::writeValues;

namespace {

/* A result pointer that is null has nowhere to take the answer; refused
 * before anything is sent. */
::ndk::ScopedAStatus nullResult() {
    return ::ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
}

}  // namespace

BpSchedAidlInterface::BpSchedAidlInterface(const ::ndk::SpAIBinder& binder)
    : BpCInterface(binder) {}

BpSchedAidlInterface::~BpSchedAidlInterface() {}

::ndk::ScopedAStatus BpSchedAidlInterface::cur_time(int64_t in_time, const std::string& in_name,
                                                    int32_t in_source) {
    // A one-way call brings back no reply, so there is nothing to read and the status cannot tell
    // how the service handled it.
    return runProxyCall(
            *this, TRANSACTION_cur_time, CallKind::kOneWay,
            [&](AParcel* request) { return writeValues(request, in_time, in_name, in_source); },
            NoReply{},
            [&](ISchedAidlInterface& impl) { return impl.cur_time(in_time, in_name, in_source); });
}

::ndk::ScopedAStatus BpSchedAidlInterface::get_sched_data(const std::string& in_query,
                                                          std::string* _aidl_return) {
    // Returning here also keeps the null from the default implementation, which would be given the
    // same pointer.
    if (_aidl_return == nullptr) return nullResult();
    return runProxyCall(
            *this, TRANSACTION_get_sched_data, CallKind::kTwoWay,
            [&](AParcel* request) { return writeValues(request, in_query); },
            [&](const AParcel* reply) { return ::ndk::AParcel_readData(reply, _aidl_return); },
            [&](ISchedAidlInterface& impl) { return impl.get_sched_data(in_query, _aidl_return); });
}

::ndk::ScopedAStatus BpSchedAidlInterface::sched_msg(int32_t in_kind, const std::string& in_text,
                                                     int32_t in_value) {
    return runProxyCall(
            *this, TRANSACTION_sched_msg, CallKind::kOneWay,
            [&](AParcel* request) { return writeValues(request, in_kind, in_text, in_value); },
            NoReply{},
            [&](ISchedAidlInterface& impl) { return impl.sched_msg(in_kind, in_text, in_value); });
}

::ndk::ScopedAStatus BpSchedAidlInterface::getInterfaceVersion(int32_t* _aidl_return) {
    if (_aidl_return == nullptr) return nullResult();
    // No lock is taken, so threads that arrive before the first answer may each ask the service;
    // each then stores what it was told.
    const int32_t cached = cached_version.load(std::memory_order_relaxed);
    if (cached != kUnknownVersion) {
        *_aidl_return = cached;
        return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    return runProxyCall(
            *this, TRANSACTION_getInterfaceVersion, CallKind::kTwoWay,
            [](AParcel* request) { return writeValues(request); },
            [&](const AParcel* reply) {
                binder_status_t ret = AParcel_readInt32(reply, _aidl_return);
                // Only the service's own answer is kept. An answer from the default implementation
                // goes to the caller but not into the cache, so the next query asks the service
                // again.
                if (ret == STATUS_OK) cached_version.store(*_aidl_return, std::memory_order_relaxed);
                return ret;
            },
            [&](ISchedAidlInterface& impl) { return impl.getInterfaceVersion(_aidl_return); });
}

::ndk::ScopedAStatus BpSchedAidlInterface::getInterfaceHash(std::string* _aidl_return) {
    if (_aidl_return == nullptr) return nullResult();
    // Held across the transaction: a query that waited behind a successful
    // one answers from the cache instead of asking again.
    std::lock_guard<std::mutex> lock(cached_hash_mutex);
    // The string is not atomic, so unlike the version it may be compared and copied only under the
    // mutex.
    if (cached_hash != kUnknownHash) {
        *_aidl_return = cached_hash;
        return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    return runProxyCall(
            *this, TRANSACTION_getInterfaceHash, CallKind::kTwoWay,
            [](AParcel* request) { return writeValues(request); },
            [&](const AParcel* reply) {
                binder_status_t ret = ::ndk::AParcel_readData(reply, _aidl_return);
                // The assignment relies on the lock taken above. A failed read leaves the cache as
                // it was, and the next query tries again.
                if (ret == STATUS_OK) cached_hash = *_aidl_return;
                return ret;
            },
            [&](ISchedAidlInterface& impl) { return impl.getInterfaceHash(_aidl_return); });
}

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
