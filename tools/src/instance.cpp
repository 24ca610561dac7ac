#include "instance.h"

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <android/binder_manager.h>

#include <cerrno>
#include <cstring>

namespace hwsched::cli {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

std::string defaultInstance() {
    return std::string(ISchedAidlInterface::descriptor) + "/default";
}

std::string resolveInstance(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return std::string(ISchedAidlInterface::descriptor) + "/" + name;
}

void addInstanceOption(CLI::App& command, std::string* name) {
    command.add_option("--instance", *name,
                       "Instance name: a full name, or a short one such as 'default' that "
                       "stands for " +
                               std::string(ISchedAidlInterface::descriptor) + "/NAME")
            ->capture_default_str();
}

ndk::SpAIBinder findService(const std::string& instance, std::string* error) {
    errno = 0;
    ndk::SpAIBinder binder(AServiceManager_checkService(instance.c_str()));
    if (binder.get() != nullptr) return binder;
    // The lookup says why in errno.
    const int why = errno;
    if (why == EWOULDBLOCK) {
        *error = "service " + instance + " is busy: it takes no more connections now; try again later";
    } else if (why == EMFILE || why == ENFILE) {
        *error = "cannot look up " + instance + ": " + std::strerror(why);
    } else if (why == ENOENT || why == 0) {
        *error = "no service registered as " + instance + " (is 'hwsched serve' running?)";
    } else {
        *error = "cannot reach service " + instance + ": " + std::strerror(why);
    }
    return binder;
}

}  // namespace hwsched::cli
