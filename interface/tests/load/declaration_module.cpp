/*
 * A second module that carries the interface's declaration without linking
 * the interface library: loaded first, it fills the shared hash itself.
 */
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

/* Where hash and its text live as this module sees them. */
extern "C" __attribute__((visibility("default"))) const std::string* hwsched_module_hash() {
    return &ISchedAidlInterface::hash;
}
