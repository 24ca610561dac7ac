/*
 * Turns binder call results into words for people and JSON for programs. statusParts copies an
 * AStatus into a plain StatusParts, from which describeStatus and statusJson build their output,
 * while describeErrno and describeTransportStatus take bare numbers. The names come from two
 * constant tables searched by nameOf. A number without a name comes back as a lower-case word and
 * the number, and the other functions recognise that prefix to tell a miss from a hit, so names in
 * the tables must not start with "exception" or "status" in lower case.
 */
#include "status_text.h"

#include <cstring>

namespace hwsched::cli {
namespace {

// Exception codes and transport statuses are both held as int32_t, so one lookup serves both
// tables.
struct Named {
    int32_t value;
    const char* name;
};

constexpr Named kExceptions[] = {
        {EX_NONE, "EX_NONE"},
        {EX_SECURITY, "EX_SECURITY"},
        {EX_BAD_PARCELABLE, "EX_BAD_PARCELABLE"},
        {EX_ILLEGAL_ARGUMENT, "EX_ILLEGAL_ARGUMENT"},
        {EX_NULL_POINTER, "EX_NULL_POINTER"},
        {EX_ILLEGAL_STATE, "EX_ILLEGAL_STATE"},
        {EX_NETWORK_MAIN_THREAD, "EX_NETWORK_MAIN_THREAD"},
        {EX_UNSUPPORTED_OPERATION, "EX_UNSUPPORTED_OPERATION"},
        {EX_SERVICE_SPECIFIC, "EX_SERVICE_SPECIFIC"},
        {EX_PARCELABLE, "EX_PARCELABLE"},
        {EX_TRANSACTION_FAILED, "EX_TRANSACTION_FAILED"},
};

constexpr Named kTransportStatuses[] = {
        {STATUS_OK, "STATUS_OK"},
        {STATUS_UNKNOWN_ERROR, "STATUS_UNKNOWN_ERROR"},
        {STATUS_NO_MEMORY, "STATUS_NO_MEMORY"},
        {STATUS_INVALID_OPERATION, "STATUS_INVALID_OPERATION"},
        {STATUS_BAD_VALUE, "STATUS_BAD_VALUE"},
        {STATUS_BAD_TYPE, "STATUS_BAD_TYPE"},
        {STATUS_NAME_NOT_FOUND, "STATUS_NAME_NOT_FOUND"},
        {STATUS_PERMISSION_DENIED, "STATUS_PERMISSION_DENIED"},
        {STATUS_NO_INIT, "STATUS_NO_INIT"},
        {STATUS_ALREADY_EXISTS, "STATUS_ALREADY_EXISTS"},
        {STATUS_DEAD_OBJECT, "STATUS_DEAD_OBJECT"},
        {STATUS_FAILED_TRANSACTION, "STATUS_FAILED_TRANSACTION"},
        {STATUS_BAD_INDEX, "STATUS_BAD_INDEX"},
        {STATUS_NOT_ENOUGH_DATA, "STATUS_NOT_ENOUGH_DATA"},
        {STATUS_WOULD_BLOCK, "STATUS_WOULD_BLOCK"},
        {STATUS_TIMED_OUT, "STATUS_TIMED_OUT"},
        {STATUS_UNKNOWN_TRANSACTION, "STATUS_UNKNOWN_TRANSACTION"},
        {STATUS_FDS_NOT_ALLOWED, "STATUS_FDS_NOT_ALLOWED"},
        {STATUS_UNEXPECTED_NULL, "STATUS_UNEXPECTED_NULL"},
};

// Scans the table in order and returns the first match. On a miss the fallback word is joined to
// the number: 5 looked up among the exceptions gives "exception 5".
template <std::size_t N>
std::string nameOf(const Named (&table)[N], int32_t value, const char* fallback) {
    for (const Named& entry : table) {
        if (entry.value == value) return entry.name;
    }
    return std::string(fallback) + " " + std::to_string(value);
}

}  // namespace

// The message is copied into a std::string, so the parts stay usable after the AStatus is deleted.
// The status is read here but not deleted; it stays with the caller.
StatusParts statusParts(const AStatus* status) {
    StatusParts parts;
    parts.exception = AStatus_getExceptionCode(status);
    parts.service_specific = AStatus_getServiceSpecificError(status);
    parts.transport = AStatus_getStatus(status);
    parts.message = AStatus_getMessage(status);
    return parts;
}

std::string exceptionName(binder_exception_t exception) {
    return nameOf(kExceptions, exception, "exception");
}

std::string transportStatusName(binder_status_t status) {
    std::string name = nameOf(kTransportStatuses, status, "status");
    // Statuses are negative errno values where one fits: a value outside the
    // table (EMFILE from a connect, ENOSPC from a write) is named as errno.
    if (name.rfind("status", 0) == 0 && status < 0 && status > -4096) {
        // The bounds just tested keep the negation from overflowing. For example, -24 is looked up
        // as 24 and gives EMFILE; a number that strerrorname_np does not know yields null, and the
        // "status N" text stands.
        if (const char* errno_name = strerrorname_np(-status)) return errno_name;
    }
    return name;
}

// Takes the positive errno number, not a negated status. A number without a name is shown as
// "errno N", followed by the text of strerror.
std::string describeErrno(int error) {
    const char* name = strerrorname_np(error);
    return std::string(name != nullptr ? name : "errno " + std::to_string(error)) + " (" +
           std::strerror(error) + ")";
}

namespace {

/* "NAME (code)" for a known value; the fallback already holds the number. */
template <std::size_t N>
std::string nameAndCode(const Named (&table)[N], int32_t value, const char* fallback) {
    // With kExceptions, -3 becomes "EX_ILLEGAL_ARGUMENT (-3)", while 5 stays "exception 5", since
    // adding the code again would print it twice.
    const std::string name = nameOf(table, value, fallback);
    return name.rfind(fallback, 0) == 0 ? name : name + " (" + std::to_string(value) + ")";
}

}  // namespace

// The result takes one of three shapes: "STATUS_DEAD_OBJECT (-32)" for a table name, "EMFILE (-24:
// Too many open files)" for an errno name, or a bare "status 7".
std::string describeTransportStatus(binder_status_t status) {
    const std::string name = transportStatusName(status);
    if (name.rfind("status", 0) == 0) return name;
    std::string text = name + " (" + std::to_string(status);
    // An errno name alone may not say enough to a reader.
    if (name.rfind("STATUS_", 0) != 0) text += ": " + std::string(std::strerror(-status));
    text += ")";
    // What the service answers when it takes no more connections for now.
    if (status == STATUS_WOULD_BLOCK) text += ", the service is busy; try again later";
    return text;
}

// The parts are appended in a fixed order: exception, then its detail code, then the message. A
// detail code means something just for its own exception, so for the others it is left out rather
// than shown as a misleading 0.
std::string describeStatus(const StatusParts& status) {
    std::string text = nameAndCode(kExceptions, status.exception, "exception");
    if (status.exception == EX_SERVICE_SPECIFIC) {
        text += ", service-specific code " + std::to_string(status.service_specific);
    } else if (status.exception == EX_TRANSACTION_FAILED) {
        text += ", transport status " + describeTransportStatus(status.transport);
    }
    if (!status.message.empty()) text += ": " + status.message;
    return text;
}

// The three keys set here are present in each result, even when the message is empty. The
// service-specific and transport keys depend on the exception, so a reader of the JSON has to test
// for them first.
nlohmann::json statusJson(const StatusParts& status) {
    nlohmann::json out = {{"exception", exceptionName(status.exception)},
                          {"exception_code", status.exception},
                          {"message", status.message}};
    if (status.exception == EX_SERVICE_SPECIFIC) out["service_specific"] = status.service_specific;
    if (status.exception == EX_TRANSACTION_FAILED) {
        out["transport_status"] = transportStatusName(status.transport);
        out["transport_status_code"] = status.transport;
    }
    return out;
}

}  // namespace hwsched::cli
