/* Makes one parsed call on an interface object and keeps what came back. */
#pragma once

#include "call_request.h"
#include "json_text.h"
#include "status_text.h"

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace hwsched::cli {

struct CallOutcome {
    bool ok = false;
    StatusParts status;
    /* Set for a successful call that answers: text for get_sched_data and
     * the hash, a number for the version. */
    std::optional<std::string> text;
    std::optional<int32_t> number;
    /* From the call until its status came back; for a one-way call, until
     * the platform accepted it. */
    std::chrono::nanoseconds elapsed{0};
    bool one_way = false;
};

[[nodiscard]] CallOutcome makeCall(
        aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface& target,
        const CallRequest& request);

/* What came back, in a few words: `OK 1`, `OK (one-way, sent)`, or the
 * status in words. */
std::string describeOutcome(const CallOutcome& outcome);
nlohmann::json outcomeJson(const CallRequest& request, const CallOutcome& outcome);

}  // namespace hwsched::cli
