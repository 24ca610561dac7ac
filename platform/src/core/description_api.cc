// The calls of hwsched/binder_description.h that need no runtime: a class's
// description, and reading one that a peer sent. The query is in
// runtime/diagnostics_api.cc.
#include <hwsched/binder_description.h>

#include "core/binder_class.h"
#include "core/description.h"

binder_status_t AHwschedDescription_attach(AIBinder_Class* clazz, const AHwschedMethod* methods,
                                           size_t count) {
    if (clazz == nullptr) return STATUS_UNEXPECTED_NULL;
    std::unique_ptr<AHwschedDescription> description;
    if (const binder_status_t status =
                hwsched::core::makeDescription(clazz->descriptor, methods, count, &description);
        status != STATUS_OK) {
        return status;
    }
    const AHwschedDescription* none = nullptr;
    // Kept for good once set, as the class is: a reader may hold it.
    if (!clazz->description.compare_exchange_strong(none, description.get(),
                                                    std::memory_order_acq_rel)) {
        return STATUS_INVALID_OPERATION;
    }
    (void)description.release();
    return STATUS_OK;
}

void AHwschedDescription_free(AHwschedDescription* description) {
    delete description;
}

const char* AHwschedDescription_getDescriptor(const AHwschedDescription* description) {
    return description != nullptr ? description->descriptor.c_str() : nullptr;
}

const AHwschedMethod* AHwschedDescription_getMethods(const AHwschedDescription* description,
                                                     size_t* count) {
    if (count != nullptr) *count = description != nullptr ? description->view.size() : 0;
    return description != nullptr && !description->view.empty() ? description->view.data()
                                                                   : nullptr;
}

const char* AHwschedDescription_typeName(int32_t type) {
    return hwsched::core::describedTypeName(type);
}
