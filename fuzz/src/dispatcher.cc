/*
 * Fuzzed dispatcher: one transaction on a service implementation's binder,
 * through AIBinder_transact, so that it takes the road an incoming
 * transaction takes to the interface's dispatcher.
 *
 * Input:
 *   u8    the code: 0-4 pick the five codes of the interface, 5 takes a u32
 *         code from the input, anything else is used as the code itself
 *   u8    bit 0: one-way; bits 1-2: the call status the implementation
 *         returns (OK, an exception with a message, a service-specific error,
 *         a transport status); bit 3: the implementation sets its result
 *   u8    object table of the request (object_table.h)
 *   rest  the request parcel's data
 *
 * A two-way reply is read back as a client reads it: a status header, then
 * the result when the status is OK.
 */
#include "fuzz_entries.h"
#include "fuzz_bytes.h"
#include "object_table.h"
#include "parcel/parcel.h"

#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <string>

namespace hwsched::fuzz {
namespace {

using ::aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface;
using ::aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

constexpr uint32_t kCodes[] = {
        ISchedAidlInterface::TRANSACTION_cur_time,
        ISchedAidlInterface::TRANSACTION_get_sched_data,
        ISchedAidlInterface::TRANSACTION_sched_msg,
        ISchedAidlInterface::TRANSACTION_getInterfaceHash,
        ISchedAidlInterface::TRANSACTION_getInterfaceVersion,
};

// Uses every argument it is given, and answers as the input chose.
class FuzzService : public BnSchedAidlInterface {
  public:
    void answerWith(uint8_t behaviour) { behaviour_ = behaviour; }

    ndk::ScopedAStatus cur_time(int64_t time, const std::string& name, int32_t source) override {
        seen_ += static_cast<size_t>(time) + name.size() + static_cast<size_t>(source);
        return answer();
    }
    ndk::ScopedAStatus get_sched_data(const std::string& query, std::string* out) override {
        seen_ += query.size();
        if (behaviour_ & 0x08) *out = query + query;
        return answer();
    }
    ndk::ScopedAStatus sched_msg(int32_t kind, const std::string& text, int32_t value) override {
        seen_ += static_cast<size_t>(kind) + text.size() + static_cast<size_t>(value);
        return answer();
    }

  private:
    ndk::ScopedAStatus answer() const {
        switch ((behaviour_ >> 1) & 3) {
            case 0:
                return ndk::ScopedAStatus::ok();
            case 1:
                return ndk::ScopedAStatus(
                        AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "fuzz says no"));
            case 2:
                return ndk::ScopedAStatus(AStatus_fromServiceSpecificError(-7));
            default:
                return ndk::ScopedAStatus(AStatus_fromStatus(STATUS_BAD_VALUE));
        }
    }

    uint8_t behaviour_ = 0;
    volatile size_t seen_ = 0;
};

uint32_t takeCode(FuzzBytes& in) {
    const uint8_t pick = in.u8();
    if (pick < 5) return kCodes[pick];
    if (pick == 5) return in.u32();
    return pick;
}

void readReply(uint32_t code, const AParcel* reply) {
    AStatus* header = nullptr;
    if (AParcel_readStatusHeader(reply, &header) != STATUS_OK) return;
    ndk::ScopedAStatus status(header);
    if (!status.isOk()) return;
    if (code == ISchedAidlInterface::TRANSACTION_getInterfaceVersion) {
        int32_t version = 0;
        (void)AParcel_readInt32(reply, &version);
    } else {
        std::string result;
        (void)ndk::AParcel_readData(reply, &result);
    }
}

}  // namespace

void dispatcher(const uint8_t* data, size_t size) {
    // One service for the whole run, as a long-lived service would be.
    static const std::shared_ptr<FuzzService> service = ndk::SharedRefBase::make<FuzzService>();
    static const ndk::SpAIBinder binder = service->asBinder();

    FuzzBytes in(data, size);
    const uint32_t code = takeCode(in);
    const uint8_t behaviour = in.u8();
    const binder_flags_t flags = FLAG_PRIVATE_VENDOR | ((behaviour & 1) ? FLAG_ONEWAY : 0);
    service->answerWith(behaviour);
    std::vector<core::StrongBinder> objects = takeObjectTable(in);

    ndk::ScopedAParcel request;
    if (AIBinder_prepareTransaction(binder.get(), request.getR()) != STATUS_OK) return;
    if (request.get()->setContents(in.rest(), std::move(objects)) != STATUS_OK) return;
    ndk::ScopedAParcel reply;
    const binder_status_t status =
            AIBinder_transact(binder.get(), code, request.getR(), reply.getR(), flags);
    if (status == STATUS_OK && reply.get() != nullptr) readReply(code, reply.get());
}

}  // namespace hwsched::fuzz
