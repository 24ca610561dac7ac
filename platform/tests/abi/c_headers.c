/* Every public C header, compiled as C: they must not need C++. */
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <hwsched/log.h>
#include <hwsched/binder_description.h>
#include <hwsched/binder_diagnostics.h>
#include <hwsched/binder_introspection.h>
#include <hwsched/binder_forwarding.h>
#include <hwsched/binder_service.h>

#include <stdio.h>

int main(void) {
    AStatus* status = AStatus_fromStatus(STATUS_DEAD_OBJECT);
    AParcel* parcel = AParcel_create();
    int32_t value = 0;
    int failed = AStatus_isOk(status) || AParcel_writeInt32(parcel, 7) != STATUS_OK ||
                 AParcel_setDataPosition(parcel, 0) != STATUS_OK ||
                 AParcel_readInt32(parcel, &value) != STATUS_OK || value != 7;
    failed |= AHwschedBinder_getInterfaceDescriptor(NULL) != NULL;
    failed |= AHwschedDescription_attach(NULL, NULL, 0) != STATUS_UNEXPECTED_NULL;
    failed |= AHwschedParcel_getObjectCount(parcel) != 0;
    AParcel_delete(parcel);
    AStatus_delete(status);
    failed = failed || AHwschedLog_setCallback(NULL, NULL) != STATUS_OK;
    failed = failed || AHwschedRegistry_select(AHWSCHED_REGISTRY_SYSTEM + 1) != STATUS_BAD_VALUE ||
             AHwschedRegistry_select(AHWSCHED_REGISTRY_FROM_ENVIRONMENT) != STATUS_OK;
    failed = failed || AHwschedProcess_setConnectTimeout(0) != STATUS_BAD_VALUE ||
             AHwschedProcess_setConnectTimeout(-2) != STATUS_BAD_VALUE ||
             AHwschedProcess_setConnectTimeout(5000) != STATUS_OK;
    AHwschedStats_free(NULL);
    /* The earlier names of the service calls still reach them. */
    failed = failed || AHwschedService_list(NULL, NULL) != STATUS_UNEXPECTED_NULL;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    failed = failed || AHwsched_getService("x", 0, NULL) != STATUS_UNEXPECTED_NULL ||
             AHwsched_listServices(NULL, NULL) != STATUS_UNEXPECTED_NULL ||
             AHwsched_watchServices(NULL, NULL, 0, NULL) != STATUS_UNEXPECTED_NULL;
#pragma GCC diagnostic pop
    if (failed) fprintf(stderr, "C caller saw wrong results\n");
    return failed;
}
