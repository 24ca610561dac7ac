/*
 * AStatus: the outcome of a call as the callee reports it.
 *
 * Every status is made by AStatus::make, which keeps the fields consistent:
 *  - EX_NONE is OK and carries nothing else (a message is dropped);
 *  - EX_SERVICE_SPECIFIC carries errorCode as its service-specific error;
 *  - EX_TRANSACTION_FAILED carries errorCode as its transport status, and a
 *    code of 0 becomes STATUS_UNKNOWN_ERROR, so a failed status never
 *    reports success;
 *  - any other exception carries neither (errorCode is ignored).
 * A status is immutable once made, so every OK status is one shared object
 * that is never freed (AStatus_delete passes it by): the common path of a
 * call then allocates no status.
 */
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <string>

struct AStatus {
  public:
    // Null when memory runs out. message may be null (no message).
    static AStatus* make(binder_exception_t exception, int32_t errorCode, const char* message);
    static AStatus* make(binder_exception_t exception, int32_t errorCode, std::string message);
    // The shared OK status.
    static AStatus* sharedOk();

    AStatus(const AStatus&) = delete;
    AStatus& operator=(const AStatus&) = delete;

    bool isOk() const { return mException == EX_NONE; }
    binder_exception_t exception() const { return mException; }
    int32_t serviceSpecificError() const { return mServiceSpecific; }
    binder_status_t transportStatus() const { return mStatus; }
    // The code that travels with the exception (service-specific error or
    // transport status), 0 for the others.
    int32_t errorCode() const {
        return mException == EX_SERVICE_SPECIFIC ? mServiceSpecific : mStatus;
    }
    const std::string& message() const { return mMessage; }

    // "OK", or e.g. "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: why'".
    std::string description() const;

  private:
    AStatus() = default;

    binder_exception_t mException = EX_NONE;
    int32_t mServiceSpecific = 0;
    binder_status_t mStatus = STATUS_OK;
    std::string mMessage;
};

namespace hwsched::status {

// The names of codes as descriptions show them: "DEAD_OBJECT", "EX_SECURITY";
// null for a code without a name.
const char* statusName(binder_status_t status);
const char* exceptionName(binder_exception_t exception);

}  // namespace hwsched::status
