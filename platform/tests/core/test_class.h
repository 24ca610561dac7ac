// A binder class for tests: the user data of each binder is the TestObject
// passed to AIBinder_new, which counts the destroy callback and answers
// transactions with a handler of the test's choosing.
#pragma once

#include <android/binder_ibinder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace hwsched::test {

struct TestObject {
    using Handler =
        std::function<binder_status_t(AIBinder*, transaction_code_t, const AParcel*, AParcel*)>;

    std::atomic<int> destroyed{0};
    Handler onTransact;
};

inline void* createTestObject(void* args) { return args; }

inline void destroyTestObject(void* userData) {
    static_cast<TestObject*>(userData)->destroyed.fetch_add(1);
}

inline binder_status_t transactTestObject(AIBinder* binder, transaction_code_t code,
                                          const AParcel* in, AParcel* out) {
    auto* object = static_cast<TestObject*>(AIBinder_getUserData(binder));
    if (object == nullptr || !object->onTransact) return STATUS_UNKNOWN_TRANSACTION;
    return object->onTransact(binder, code, in, out);
}

inline constexpr char kTestDescriptor[] = "hwsched.test.ITestObject";

inline AIBinder_Class* testClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(kTestDescriptor, createTestObject,
                                                         destroyTestObject, transactTestObject);
    return clazz;
}

// A test with one binder of the test class: the test's reference is dropped
// at its end, which must destroy the binder, exactly once.
class TestBinderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        binder = AIBinder_new(testClass(), &object);
        ASSERT_NE(binder, nullptr);
    }
    void TearDown() override {
        AIBinder_decStrong(binder);
        EXPECT_EQ(object.destroyed.load(), 1);
    }

    TestObject object;
    AIBinder* binder = nullptr;
};

}  // namespace hwsched::test
