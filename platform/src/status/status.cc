/*
 * Builds call statuses and renders them as text. The C-string make copies its message and hands
 * over to the std::string one, which fills a fresh object before returning it; EX_NONE leaves
 * either early with the shared object. Description later reads those fields and asks the two name
 * tables for words, falling back to numbers where a table returns null.
 */
#include "status/status.h"

#include <new>
#include <string>
#include <utility>

AStatus* AStatus::make(binder_exception_t exception, int32_t errorCode, const char* message) {
    // OK drops the message: no need to copy it first.
    if (exception == EX_NONE) return sharedOk();
    // The std::string argument selects the other overload. Null must become "" first, since
    // building a std::string from a null pointer is undefined.
    return make(exception, errorCode, std::string(message != nullptr ? message : ""));
}

// The local static is initialised once even when threads race here, so every caller gets the same
// pointer. AStatus_delete compares against that pointer.
AStatus* AStatus::sharedOk() {
    // Never freed, so that a status deleted late in process exit is still
    // recognised.
    static AStatus* const ok = new AStatus();
    return ok;
}

AStatus* AStatus::make(binder_exception_t exception, int32_t errorCode, std::string message) {
    if (exception == EX_NONE) return sharedOk();
    AStatus* status = new (std::nothrow) AStatus();
    if (status == nullptr) return nullptr;
    status->mException = exception;
    // A field not chosen here keeps its default 0, and errorCode() relies on that:
    // EX_ILLEGAL_STATE made with 7 leaves both at 0, so it returns 0.
    if (exception == EX_SERVICE_SPECIFIC) {
        status->mServiceSpecific = errorCode;
    } else if (exception == EX_TRANSACTION_FAILED) {
        status->mStatus = errorCode != STATUS_OK ? errorCode : STATUS_UNKNOWN_ERROR;
    }
    status->mMessage = std::move(message);
    return status;
}

std::string AStatus::description() const {
    if (isOk()) return "OK";
    std::string text = "Status(" + std::to_string(mException);
    if (const char* name = hwsched::status::exceptionName(mException)) {
        text += ", ";
        text += name;
    }
    text += "): '";
    // For example, EX_SERVICE_SPECIFIC with 7 and "busy" gives "Status(-8, EX_SERVICE_SPECIFIC):
    // '7: busy'". With no message the colon and space stay: '7: '.
    if (mException == EX_SERVICE_SPECIFIC) {
        text += std::to_string(mServiceSpecific) + ": ";
    } else if (mException == EX_TRANSACTION_FAILED) {
        const char* name = hwsched::status::statusName(mStatus);
        text += name != nullptr ? std::string(name) : std::to_string(mStatus);
        text += ": ";
    }
    text += mMessage;
    text += "'";
    return text;
}

namespace hwsched::status {

// Returns string literals, so callers never free them. A code missing here is still described, by
// its number.
const char* statusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK: return "OK";
        case STATUS_UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case STATUS_NO_MEMORY: return "NO_MEMORY";
        case STATUS_INVALID_OPERATION: return "INVALID_OPERATION";
        case STATUS_BAD_VALUE: return "BAD_VALUE";
        case STATUS_BAD_TYPE: return "BAD_TYPE";
        case STATUS_NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED: return "PERMISSION_DENIED";
        case STATUS_NO_INIT: return "NO_INIT";
        case STATUS_ALREADY_EXISTS: return "ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT: return "DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case STATUS_BAD_INDEX: return "BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK: return "WOULD_BLOCK";
        case STATUS_TIMED_OUT: return "TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL: return "UNEXPECTED_NULL";
        default: return nullptr;
    }
}

const char* exceptionName(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE: return "EX_NONE";
        case EX_SECURITY: return "EX_SECURITY";
        case EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER: return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE: return "EX_PARCELABLE";
        case EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
        default: return nullptr;
    }
}

}  // namespace hwsched::status
