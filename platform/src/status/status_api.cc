// The AStatus_* calls of binder_status.h.
#include "status/status.h"

#include <cstring>
#include <new>
#include <string>

AStatus* AStatus_newOk(void) { return AStatus::sharedOk(); }

// With code 0, EX_TRANSACTION_FAILED comes out of make as STATUS_UNKNOWN_ERROR, and
// EX_SERVICE_SPECIFIC carries error 0.
AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus::make(exception, 0, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    return AStatus::make(exception, 0, message);
}

// An error of 0 still makes a failed status, because isOk looks at the exception alone.
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus::make(EX_SERVICE_SPECIFIC, serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                     const char* message) {
    return AStatus::make(EX_SERVICE_SPECIFIC, serviceSpecific, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    // Needed before make, which would turn STATUS_OK under EX_TRANSACTION_FAILED into
    // STATUS_UNKNOWN_ERROR.
    if (status == STATUS_OK) return AStatus::sharedOk();
    return AStatus::make(EX_TRANSACTION_FAILED, status, nullptr);
}

// A null status reads as OK, as the helper layer treats an empty holder.
bool AStatus_isOk(const AStatus* status) { return status == nullptr || status->isOk(); }

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status != nullptr ? status->exception() : EX_NONE;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status != nullptr ? status->serviceSpecificError() : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status != nullptr ? status->transportStatus() : STATUS_OK;
}

// The pointer belongs to the status and must not be used after AStatus_delete; for a null status
// it is a literal.
const char* AStatus_getMessage(const AStatus* status) {
    return status != nullptr ? status->message().c_str() : "";
}

// The caller owns the result and returns it through AStatus_deleteDescription, whose delete[]
// matches the array new here. Null means the copy could not be allocated.
const char* AStatus_getDescription(const AStatus* status) {
    std::string text = status != nullptr ? status->description() : "OK";
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void AStatus_deleteDescription(const char* description) { delete[] description; }

// The shared OK object is handed to many callers, so deleting it would leave the others dangling.
// A null status reaches delete, which ignores it.
void AStatus_delete(AStatus* status) {
    if (status != AStatus::sharedOk()) delete status;
}
