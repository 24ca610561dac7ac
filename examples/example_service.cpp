// A minimal ISchedAidlInterface service: registers itself under an instance
// name and serves until it is stopped.
//
//   example_service [INSTANCE]
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <string>

using aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface;

namespace {

class ExampleSched : public BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t time, const std::string& name, int32_t source) override {
        std::printf("cur_time(%lld, \"%s\", %d)\n", static_cast<long long>(time), name.c_str(),
                    source);
        std::fflush(stdout);
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus get_sched_data(const std::string& query, std::string* out) override {
        *out = "answer to " + query;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus sched_msg(int32_t kind, const std::string& text, int32_t value) override {
        std::printf("sched_msg(%d, \"%s\", %d)\n", kind, text.c_str(), value);
        std::fflush(stdout);
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string instance = argc > 1 ? argv[1] : std::string(ExampleSched::descriptor) + "/default";
    auto service = ndk::SharedRefBase::make<ExampleSched>();
    if (AServiceManager_addService(service->asBinder().get(), instance.c_str()) != EX_NONE) {
        std::fprintf(stderr, "example_service: cannot register %s\n", instance.c_str());
        return 1;
    }
    std::printf("serving %s\n", instance.c_str());
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();
    return 0;
}
