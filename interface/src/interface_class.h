/*
 * The interface's binder class, defined once at load by the interface's own
 * unit and kept there. Hidden: it is not part of the library's exports.
 */
#pragma once

#include <android/binder_ibinder.h>

namespace aidl {
namespace vendor {
namespace zelto {
namespace hardware {
namespace hwsched {
namespace internal {

/* Null after a failed definition; callers pass it to the platform as is. */
__attribute__((visibility("hidden"))) const AIBinder_Class* interfaceClass();

}  // namespace internal
}  // namespace hwsched
}  // namespace hardware
}  // namespace zelto
}  // namespace vendor
}  // namespace aidl
