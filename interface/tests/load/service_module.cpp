/*
 * A module linked against the interface library that the load probe opens
 * after the library, to act on it: install a default implementation that
 * reports its destruction, and ask a stub for its binder.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>

#include <unistd.h>

#include <string>

using aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterfaceDefault;

namespace {

void say(const std::string& line) {
    std::string text = line + "\n";
    ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    (void)written;
}

/* Reports, when it goes, what hash holds at that moment: the text while hash
 * still lives; a destroyed hash would be read after its storage was freed. */
class ReportingDefault : public ISchedAidlInterfaceDefault {
  public:
    ~ReportingDefault() override { say("default destroyed hash=" + ISchedAidlInterface::hash); }
};

class QuietService : public BnSchedAidlInterface {
    ndk::ScopedAStatus cur_time(int64_t, const std::string&, int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus get_sched_data(const std::string&, std::string*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus sched_msg(int32_t, const std::string&, int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace

/* Leaves default_impl as the only owner of a new ReportingDefault. */
extern "C" __attribute__((visibility("default"))) bool hwsched_module_install_default() {
    return ISchedAidlInterface::setDefaultImpl(ndk::SharedRefBase::make<ReportingDefault>());
}

/* Whether a new stub's asBinder() gave a binder object. */
extern "C" __attribute__((visibility("default"))) bool hwsched_module_stub_has_binder() {
    std::shared_ptr<QuietService> service = ndk::SharedRefBase::make<QuietService>();
    return service->asBinder().get() != nullptr;
}
