// A description asked of a service in another process: the runtime answers
// it for the object that an instance names, from the object's class, and
// says so when the object gives none or the instance is not served.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <hwsched/binder_description.h>

#include <string>

#include "echo_service.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::MultiProcessTest;

constexpr const char* kDescribedInstance = "hwsched.test.IDescribed/default";
constexpr int32_t kTimeoutMs = 10000;

binder_status_t answerNothing(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
void* keep(void* args) { return args; }
void forget(void*) {}

// Serves the echo object, which has no description, and one of a described
// class, until the parent goes.
HWSCHED_TEST_ROLE(described_service) {
    static constexpr AHwschedParameter kArguments[] = {
            {AHWSCHED_TYPE_INT64 | AHWSCHED_TYPE_ARRAY, "values"}};
    static constexpr AHwschedMethod kMethods[] = {
            {"sum", FIRST_CALL_TRANSACTION, AHWSCHED_METHOD_STATUS_HEADER, kArguments, 1,
             kArguments, 1},
    };
    AIBinder_Class* clazz =
            AIBinder_Class_define("hwsched.test.IDescribed", keep, forget, answerNothing);
    if (clazz == nullptr || AHwschedDescription_attach(clazz, kMethods, 1) != STATUS_OK) return 2;
    ndk::SpAIBinder described(AIBinder_new(clazz, nullptr));
    ndk::SpAIBinder echo = makeEcho();
    if (AServiceManager_addService(described.get(), kDescribedInstance) != EX_NONE ||
        AServiceManager_addService(echo.get(), kEchoInstance) != EX_NONE) {
        return 2;
    }
    hwsched::testing::reportReady();
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

class DescriptionQuery : public MultiProcessTest {};

TEST_F(DescriptionQuery, ServiceAnswersForEachInstanceFromItsObjectsClass) {
    ASSERT_TRUE(spawnReady("described_service"));

    AHwschedDescription* description = nullptr;
    ASSERT_EQ(AHwschedDescription_query(kDescribedInstance, kTimeoutMs, &description), STATUS_OK);
    EXPECT_STREQ(AHwschedDescription_getDescriptor(description), "hwsched.test.IDescribed");
    size_t count = 0;
    const AHwschedMethod* methods = AHwschedDescription_getMethods(description, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(methods[0].name, "sum");
    EXPECT_EQ(methods[0].code, FIRST_CALL_TRANSACTION);
    ASSERT_EQ(methods[0].argument_count, 1u);
    EXPECT_EQ(methods[0].arguments[0].type, AHWSCHED_TYPE_INT64 | AHWSCHED_TYPE_ARRAY);
    EXPECT_STREQ(methods[0].arguments[0].name, "values");
    AHwschedDescription_free(description);

    description = nullptr;
    EXPECT_EQ(AHwschedDescription_query(kEchoInstance, kTimeoutMs, &description),
              STATUS_INVALID_OPERATION);
    EXPECT_EQ(AHwschedDescription_query("hwsched.test.INothing/default", kTimeoutMs,
                                        &description),
              STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(AHwschedDescription_query(nullptr, kTimeoutMs, &description),
              STATUS_UNEXPECTED_NULL);
}

}  // namespace
}  // namespace hwsched::runtime::testing
