// Result<T>: a value, or the status that explains why there is none.
//
// Every object backed by the operating system is made by a function that
// returns one of these, so no caller ever sees a half-built object:
//
//     Result<UniqueFd> listener = listenUnix(path);
//     if (!listener.ok()) return listener.status();
//     UniqueFd fd = listener.take();
//
// A failure is built from a status with `Failure{status}`; a failure that
// carries STATUS_OK is our own bug and aborts.
#pragma once

#include <android/binder_status.h>

#include "log/log.h"

#include <cstdlib>
#include <optional>
#include <utility>

namespace hwsched::os {

[[noreturn]] inline void abortWithMessage(const char* message) {
    log::write(log::Priority::kCritical, "%s", message);
    std::abort();
}

struct Failure {
    binder_status_t status;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Failure failure) : status_(failure.status) {
        if (status_ == STATUS_OK) abortWithMessage("Result built from a failure whose status is OK");
    }

    bool ok() const { return value_.has_value(); }
    binder_status_t status() const { return status_; }

    T& value() {
        if (!ok()) abortWithMessage("value() of a failed Result");
        return *value_;
    }
    const T& value() const {
        if (!ok()) abortWithMessage("value() of a failed Result");
        return *value_;
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    // Moves the value out; the Result is not used afterwards.
    T take() { return std::move(value()); }

private:
    std::optional<T> value_;
    binder_status_t status_ = STATUS_OK;
};

}  // namespace hwsched::os
