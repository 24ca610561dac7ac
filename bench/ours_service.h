/*
 * The service that our cross-process and in-process cases call: it echoes
 * get_sched_data's query, counts sched_msg arrivals, and answers kStatsQuery
 * with its process's ServerStats.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "peer.h"

namespace hwsched::bench {

class EchoSched : public aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t, const std::string&, int32_t) override;
    ndk::ScopedAStatus get_sched_data(const std::string& query, std::string* out) override;
    ndk::ScopedAStatus sched_msg(int32_t, const std::string&, int32_t) override;

  private:
    std::atomic<uint64_t> arrived_{0};
};

// A client of the instance registered as `address`, through the interface's
// proxy; null when it is not there.
std::unique_ptr<EchoClient> ConnectOurs(const std::string& address);

}  // namespace hwsched::bench
