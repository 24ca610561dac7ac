/*
 * A service implementation for the service-side tests: it records every call
 * with its arguments and its own shared count at that moment, and answers
 * with a call status (and a get_sched_data result) chosen by the test.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hwsched_test {

struct Call {
    std::string operation;
    int64_t first = 0;  // the leading integer argument, widened
    std::string text;
    int32_t last = 0;  // the trailing integer argument, 0 for get_sched_data
    long owners = 0;   // shared count of the service during the call

    bool operator==(const Call& other) const {
        return operation == other.operation && first == other.first && text == other.text &&
               last == other.last && owners == other.owners;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Call& call) {
    return os << call.operation << "(" << call.first << ", \"" << call.text << "\", " << call.last
              << ") owners=" << call.owners;
}

class RecordingService : public aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface {
  public:
    /* The call status every operation answers; OK unless set. */
    std::function<ndk::ScopedAStatus()> answer = [] { return ndk::ScopedAStatus::ok(); };
    /* What get_sched_data puts into its result; nothing when empty. */
    std::optional<std::string> result;
    /* Runs inside every operation, after the call is recorded. */
    std::function<void()> duringCall = [] {};
    /* Set to true when the object goes, after onDestroyed has run. */
    bool* destroyed = nullptr;
    std::function<void()> onDestroyed = [] {};

    ~RecordingService() override {
        onDestroyed();
        if (destroyed != nullptr) *destroyed = true;
    }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    ndk::ScopedAStatus cur_time(int64_t in_time, const std::string& in_name,
                                int32_t in_source) override {
        record({"cur_time", in_time, in_name, in_source, owners()});
        duringCall();
        return answer();
    }
    ndk::ScopedAStatus get_sched_data(const std::string& in_query,
                                      std::string* _aidl_return) override {
        record({"get_sched_data", 0, in_query, 0, owners()});
        if (result) *_aidl_return = *result;
        duringCall();
        return answer();
    }
    ndk::ScopedAStatus sched_msg(int32_t in_kind, const std::string& in_text,
                                 int32_t in_value) override {
        record({"sched_msg", in_kind, in_text, in_value, owners()});
        duringCall();
        return answer();
    }

    /* Owners of this object other than the temporary that counts them. */
    long owners() { return ref<ISchedAidlInterface>().use_count() - 1; }

  private:
    void record(Call call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace hwsched_test
