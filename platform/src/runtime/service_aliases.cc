// The earlier names of AHwschedService_get, _list and _watch
// (hwsched/binder_service.h), kept for one release: each passes its
// arguments on unchanged.
#include <hwsched/binder_service.h>

binder_status_t AHwsched_getService(const char* instance, int32_t timeout_ms, AIBinder** binder) {
    return AHwschedService_get(instance, timeout_ms, binder);
}

binder_status_t AHwsched_listServices(AHwsched_onService on_service, void* context) {
    return AHwschedService_list(on_service, context);
}

binder_status_t AHwsched_watchServices(AHwsched_onServiceEvent on_event, void* context,
                                       int32_t timeout_ms, bool* stop) {
    return AHwschedService_watch(on_event, context, timeout_ms, stop);
}
