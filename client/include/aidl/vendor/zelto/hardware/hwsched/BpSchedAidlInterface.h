/*
 * BpSchedAidlInterface: the client's proxy for an ISchedAidlInterface that
 * lives in another process.
 *
 * Every operation is one transaction on the remote binder; its outcome comes
 * back as the returned status. When the service does not know an operation
 * (transport status STATUS_UNKNOWN_TRANSACTION) and a default implementation
 * is installed, that implementation answers instead.
 *
 * The service's version and hash are asked once and kept: later queries on the
 * same proxy answer without a transaction. Proxies are made by
 * ISchedAidlInterface::fromBinder; any thread may call any operation.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/BpCInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/export.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ndk {
/* One instantiation, in the library, shared by every client. */
extern template class HWSCHED_EXPORT BpCInterface<::aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface>;
}  // namespace ndk

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {

class HWSCHED_EXPORT BpSchedAidlInterface : public ::ndk::BpCInterface<ISchedAidlInterface> {
  public:
    explicit BpSchedAidlInterface(const ::ndk::SpAIBinder& binder);
    virtual ~BpSchedAidlInterface();

    ::ndk::ScopedAStatus cur_time(int64_t in_time, const std::string& in_name,
                                  int32_t in_source) override;
    ::ndk::ScopedAStatus get_sched_data(const std::string& in_query,
                                        std::string* _aidl_return) override;
    ::ndk::ScopedAStatus sched_msg(int32_t in_kind, const std::string& in_text,
                                   int32_t in_value) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;

  private:
    /* What the caches hold until the service has answered. A service may
     * answer these very values; they are kept but still read as unknown, so
     * such a service is asked every time. */
    static constexpr int32_t kUnknownVersion = -1;
    static constexpr const char* kUnknownHash = "-1";

    /* Only published value is the integer itself: relaxed order suffices. */
    std::atomic<int32_t> cached_version{kUnknownVersion};
    std::string cached_hash{kUnknownHash};
    /* Held for the whole hash query, transaction and fallback included. */
    std::mutex cached_hash_mutex;
};

}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
