/*
 * What the one-process proxy tests share: a local binder for the proxy to
 * stand for (the fault shim answers its transactions, so no service runs
 * behind it), and the check for a status made from a platform code.
 */
#pragma once

#include <aidl/vendor/zelto/hardware/hwsched/BpSchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace hwsched_test {

inline AIBinder_Class* proxyTargetClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.test.ProxyTarget", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    return clazz;
}

/* A proxy around a new local binder; tests keep the binder to look at it. */
struct ProxyUnderTest {
    ndk::SpAIBinder binder{AIBinder_new(proxyTargetClass(), nullptr)};
    std::shared_ptr<aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface> proxy =
            ndk::SharedRefBase::make<aidl::vendor::zelto::hardware::hwsched::BpSchedAidlInterface>(
                    binder);
};

/* The status that the proxy makes from a platform code c. */
inline ::testing::AssertionResult isMadeFrom(const ndk::ScopedAStatus& status, binder_status_t c) {
    if (status.get() == nullptr) return ::testing::AssertionFailure() << "no status";
    if (c == STATUS_OK) {
        if (AStatus_isOk(status.get())) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not OK: " << status.getDescription();
    }
    if (AStatus_getExceptionCode(status.get()) == EX_TRANSACTION_FAILED &&
        AStatus_getStatus(status.get()) == c) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected a status made from " << c << ", got " << status.getDescription();
}

/* Reply writers for the scripted transactions. */
inline void writeOkHeader(AParcel* reply) {
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    ASSERT_EQ(AParcel_writeStatusHeader(reply, ok.get()), STATUS_OK);
}
inline void writeOkString(AParcel* reply, const std::string& text) {
    writeOkHeader(reply);
    ASSERT_EQ(AParcel_writeString(reply, text.data(), static_cast<int32_t>(text.size())),
              STATUS_OK);
}
inline void writeOkInt32(AParcel* reply, int32_t value) {
    writeOkHeader(reply);
    ASSERT_EQ(AParcel_writeInt32(reply, value), STATUS_OK);
}
inline void writeServiceError(AParcel* reply, int32_t error, const char* message) {
    ndk::ScopedAStatus failed = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(error, message);
    ASSERT_EQ(AParcel_writeStatusHeader(reply, failed.get()), STATUS_OK);
}

}  // namespace hwsched_test
