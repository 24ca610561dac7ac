/*
 * Call statuses in words: the exception by name, the service-specific code
 * or transport status when the exception carries one, and the message.
 *
 *   EX_ILLEGAL_ARGUMENT (-3): unknown query "x"
 *   EX_SERVICE_SPECIFIC (-8), service-specific code 7: queue full
 *   EX_TRANSACTION_FAILED (-129), transport status STATUS_DEAD_OBJECT (-32)
 */
#pragma once

#include <android/binder_status.h>

#include <nlohmann/json.hpp>

#include <string>

namespace hwsched::cli {

struct StatusParts {
    binder_exception_t exception = EX_NONE;
    int32_t service_specific = 0;
    binder_status_t transport = STATUS_OK;
    std::string message;
};

StatusParts statusParts(const AStatus* status);

/* "EX_ILLEGAL_STATE", or "exception N" for a code without a name. */
std::string exceptionName(binder_exception_t exception);
/* "STATUS_DEAD_OBJECT"; for another negative errno value its errno name
 * ("EMFILE"); "status N" for a value without a name. */
std::string transportStatusName(binder_status_t status);

std::string describeStatus(const StatusParts& status);
/* An errno value in words: "ENOSPC (No space left on device)". */
std::string describeErrno(int error);
/* A transport status on its own, as a platform call returns it. */
std::string describeTransportStatus(binder_status_t status);
nlohmann::json statusJson(const StatusParts& status);

}  // namespace hwsched::cli
