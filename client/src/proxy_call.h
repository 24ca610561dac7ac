/*
 * The call sequence that every proxy operation runs: prepare the request for
 * the remote binder, write the arguments, transact, fall back to the default
 * implementation on an unknown code, read the reply, and make the status.
 *
 * Each step that fails ends the call with a status made from its code; only
 * a transport status of exactly STATUS_UNKNOWN_TRANSACTION, with a default
 * implementation installed, hands the call to that implementation.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <string>
#include <utility>

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {
namespace internal {

enum class CallKind { kOneWay, kTwoWay };

inline binder_status_t writeValue(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}
inline binder_status_t writeValue(AParcel* parcel, int64_t value) {
    return AParcel_writeInt64(parcel, value);
}
inline binder_status_t writeValue(AParcel* parcel, const std::string& text) {
    // Refused with STATUS_BAD_VALUE when too long for its 32-bit length.
    return ::ndk::AParcel_writeData(parcel, text);
}

/* Writes the values in order and stops at the first write that fails,
 * returning its status. */
template <typename... Values>
binder_status_t writeValues([[maybe_unused]] AParcel* parcel, const Values&... values) {
    binder_status_t ret = STATUS_OK;
    (void)((... && ((ret = writeValue(parcel, values)) == STATUS_OK)));
    return ret;
}

/* Stands in for the result read of a one-way call, which has no reply. */
struct NoReply {
    binder_status_t operator()(const AParcel*) const { return STATUS_OK; }
};

/*
 * writeArgs(AParcel*) writes the request and returns the first failed write's
 * status; readResult(const AParcel*) reads what follows an OK status header;
 * fallback(ISchedAidlInterface&) makes the same call on the default
 * implementation.
 */
template <typename WriteArgs, typename ReadResult, typename Fallback>
::ndk::ScopedAStatus runProxyCall(::ndk::ICInterface& proxy, transaction_code_t code, CallKind kind,
                                  WriteArgs&& writeArgs, ReadResult&& readResult,
                                  Fallback&& fallback) {
    const binder_flags_t flags =
            FLAG_PRIVATE_VENDOR | (kind == CallKind::kOneWay ? FLAG_ONEWAY : 0);

    ::ndk::ScopedAStatus status;
    // Declared in this order so that, on every return, the reply goes before
    // the request.
    ::ndk::ScopedAParcel request;
    ::ndk::ScopedAParcel reply;

    auto closeWith = [&status](binder_status_t c) {
        status.set(AStatus_fromStatus(c));
        return std::move(status);
    };

    binder_status_t ret;
    {
        ::ndk::SpAIBinder binder = proxy.asBinder();
        ret = AIBinder_prepareTransaction(binder.get(), request.getR());
    }
    if (ret != STATUS_OK) return closeWith(ret);

    ret = writeArgs(request.get());
    if (ret != STATUS_OK) return closeWith(ret);

    {
        ::ndk::SpAIBinder binder = proxy.asBinder();
        ret = AIBinder_transact(binder.get(), code, request.getR(), reply.getR(), flags);
    }
    if (ret == STATUS_UNKNOWN_TRANSACTION) {
        // No owner is taken: the default is installed before any call can
        // fall back to it and stays installed while such calls run.
        const std::shared_ptr<ISchedAidlInterface>& defaultImpl =
                ISchedAidlInterface::getDefaultImpl();
        if (defaultImpl != nullptr) {
            status = fallback(*defaultImpl);
            return status;
        }
    }
    if (ret != STATUS_OK || kind == CallKind::kOneWay) return closeWith(ret);

    ret = AParcel_readStatusHeader(reply.get(), status.getR());
    if (ret != STATUS_OK) return closeWith(ret);
    // A failed call status is the answer as the service sent it; no result
    // follows it on the wire.
    if (!AStatus_isOk(status.get())) return status;

    return closeWith(readResult(reply.get()));
}

}  // namespace internal
}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
