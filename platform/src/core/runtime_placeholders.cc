/*
 * PLACEHOLDERS FOR THE RUNTIME (platform/src/runtime/) TO REPLACE.
 *
 * The service registry and thread pool calls of binder_manager.h and
 * binder_process.h belong to the cross-process runtime. Until it defines
 * them, these weak definitions let libbinder_ndk.so and its users link; a
 * real (strong) definition anywhere in binder_ndk_objects takes precedence
 * without a conflict. Delete this file once the runtime defines all of them.
 *
 * Behaviour meanwhile: nothing is registered and nothing is found.
 */
#include <android/binder_manager.h>
#include <android/binder_process.h>

#define HWSCHED_PLACEHOLDER __attribute__((weak))

HWSCHED_PLACEHOLDER binder_exception_t AServiceManager_addService(AIBinder*, const char*) {
    return EX_UNSUPPORTED_OPERATION;
}
HWSCHED_PLACEHOLDER AIBinder* AServiceManager_checkService(const char*) { return nullptr; }
HWSCHED_PLACEHOLDER AIBinder* AServiceManager_getService(const char*) { return nullptr; }
HWSCHED_PLACEHOLDER AIBinder* AServiceManager_waitForService(const char*) { return nullptr; }
HWSCHED_PLACEHOLDER binder_exception_t AServiceManager_removeService(const char*) {
    return EX_UNSUPPORTED_OPERATION;
}
HWSCHED_PLACEHOLDER binder_status_t AServiceManager_listServices(AServiceManager_onInstance,
                                                                 void*) {
    return STATUS_INVALID_OPERATION;
}
HWSCHED_PLACEHOLDER bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t) { return true; }
HWSCHED_PLACEHOLDER void ABinderProcess_startThreadPool(void) {}
HWSCHED_PLACEHOLDER void ABinderProcess_joinThreadPool(void) {}
