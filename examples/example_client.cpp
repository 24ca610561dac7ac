// A minimal ISchedAidlInterface client: finds the service, calls each
// operation once and prints what came back. Exits non-zero when a call fails.
//
//   example_client [INSTANCE]
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <android/binder_manager.h>

#include <cstdio>
#include <string>

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

namespace {

bool report(const char* call, const ndk::ScopedAStatus& status) {
    if (!status.isOk()) {
        std::fprintf(stderr, "%s failed: %s\n", call, status.getDescription().c_str());
    }
    return status.isOk();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string instance =
            argc > 1 ? argv[1] : std::string(ISchedAidlInterface::descriptor) + "/default";
    // getService waits a few seconds at most for the service to appear.
    ndk::SpAIBinder binder(AServiceManager_getService(instance.c_str()));
    std::shared_ptr<ISchedAidlInterface> sched = ISchedAidlInterface::fromBinder(binder);
    if (sched == nullptr) {
        std::fprintf(stderr, "example_client: no service %s\n", instance.c_str());
        return 1;
    }

    bool ok = true;
    std::string answer;
    if (report("get_sched_data", sched->get_sched_data("summary", &answer))) {
        std::printf("get_sched_data(\"summary\") = \"%s\"\n", answer.c_str());
    } else {
        ok = false;
    }
    int32_t version = 0;
    if (report("getInterfaceVersion", sched->getInterfaceVersion(&version))) {
        std::printf("getInterfaceVersion() = %d\n", version);
    } else {
        ok = false;
    }
    ok = report("cur_time", sched->cur_time(1234567890, "example", 1)) && ok;
    ok = report("sched_msg", sched->sched_msg(7, "hello", 42)) && ok;
    return ok ? 0 : 1;
}
