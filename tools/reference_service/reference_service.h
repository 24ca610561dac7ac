/*
 * The reference service: a plain ISchedAidlInterface service, written as an
 * example to copy. It remembers what the one-way calls report (SchedState)
 * and answers get_sched_data queries about it in JSON.
 *
 *   auto service = ndk::SharedRefBase::make<ReferenceService>();
 *   AServiceManager_addService(service->asBinder().get(), instance);
 *
 * The platform's pool threads call it concurrently; SchedState does the
 * locking, so the methods here need none of their own.
 */
#pragma once

#include "sched_state.h"

#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>

namespace hwsched::reference {

class ReferenceService : public aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t in_time, const std::string& in_name,
                                int32_t in_source) override;
    /* "" or "summary", "messages", "time"; anything else is refused with
     * EX_ILLEGAL_ARGUMENT. */
    ndk::ScopedAStatus get_sched_data(const std::string& in_query,
                                      std::string* _aidl_return) override;
    ndk::ScopedAStatus sched_msg(int32_t in_kind, const std::string& in_text,
                                 int32_t in_value) override;

    /* Writes SchedState::describe() to fd; arguments are ignored. fd is the
     * client's: run the service with SIGPIPE ignored, so that a reader that
     * leaves early fails the write instead of killing the process. */
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

  private:
    SchedState state_;
};

}  // namespace hwsched::reference
