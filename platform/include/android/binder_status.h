/*
 * Status values and status objects of the binder platform.
 *
 * Two kinds of value travel back to a caller:
 *  - binder_status_t: the outcome of one platform operation (a parcel read, a
 *    transaction as a whole). 0 is success; failures are negative errno values
 *    where one fits, and a few platform-specific codes near INT32_MIN.
 *  - AStatus: the outcome of a call as the callee reports it: an exception
 *    code, with a service-specific error or a transport status when the
 *    exception says so, and an optional message.
 *
 * Threading: a status never changes once made, so several threads may read
 * one at once; it is deleted once, by its owner, when no one reads it.
 */
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

enum {
    STATUS_OK = 0,

    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -ENOMEM,
    STATUS_INVALID_OPERATION = -ENOSYS,
    STATUS_BAD_VALUE = -EINVAL,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -ENOENT,
    STATUS_PERMISSION_DENIED = -EPERM,
    STATUS_NO_INIT = -ENODEV,
    STATUS_ALREADY_EXISTS = -EEXIST,
    STATUS_DEAD_OBJECT = -EPIPE,
    /* The transaction could not be carried, for example because it is larger
     * than the platform's largest transaction. */
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -EOVERFLOW,
    STATUS_NOT_ENOUGH_DATA = -ENODATA,
    STATUS_WOULD_BLOCK = -EWOULDBLOCK,
    STATUS_TIMED_OUT = -ETIMEDOUT,
    STATUS_UNKNOWN_TRANSACTION = -EBADMSG,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    /* The call failed in the transport; AStatus_getStatus tells how. */
    EX_TRANSACTION_FAILED = -129,
};

struct AStatus;
typedef struct AStatus AStatus;

/* Each constructor returns a new status that the caller owns and releases
 * with AStatus_delete. Messages are copied. */
AStatus* AStatus_newOk(void);
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);
/* 0 gives an OK status; any other code a failed one (EX_TRANSACTION_FAILED)
 * that reports that code through AStatus_getStatus. */
AStatus* AStatus_fromStatus(binder_status_t status);

bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
/* Meaningful when the exception is EX_SERVICE_SPECIFIC; 0 otherwise. */
int32_t AStatus_getServiceSpecificError(const AStatus* status);
/* Meaningful when the exception is EX_TRANSACTION_FAILED; 0 otherwise. */
binder_status_t AStatus_getStatus(const AStatus* status);
/* Never null; "" when there is no message. Valid while the status lives. */
const char* AStatus_getMessage(const AStatus* status);
/* A readable description, owned by the caller: release it with
 * AStatus_deleteDescription. */
const char* AStatus_getDescription(const AStatus* status);
void AStatus_deleteDescription(const char* description);
/* Null is ignored. */
void AStatus_delete(AStatus* status);

__END_DECLS
