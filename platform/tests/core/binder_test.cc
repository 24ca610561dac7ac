/*
 * Tests a binder within one process, through the C API and two internal headers: its strong and
 * weak counts, its class, dump and death calls, the stability mark and the calling identity. Most
 * tests make a binder over a TestObject on the stack, whose destroyed counter outlives the binder
 * and so can be read after the last reference went. The test that makes a binder owns its first
 * strong reference and has to drop it before the object leaves scope. Classes defined here are
 * static, made once and kept for the whole process.
 */
#include "core/binder.h"
#include "core/calling_identity.h"
#include "core/test_class.h"

#include <android/binder_ibinder.h>
#include <android/binder_stability.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using hwsched::test::createTestObject;
using hwsched::test::destroyTestObject;
using hwsched::test::kTestDescriptor;
using hwsched::test::TestObject;
using hwsched::test::testClass;
using hwsched::test::transactTestObject;

TEST(Binder, UserDataIsTheCreateResultAndDestroyRunsOnceAtTheLastStrongReference) {
    TestObject object;
    AIBinder* binder = AIBinder_new(testClass(), &object);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(AIBinder_getUserData(binder), &object);
    EXPECT_EQ(AIBinder_getClass(binder), testClass());
    // AIBinder_new hands its caller one strong reference, so nothing has to be retained first.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);

    AIBinder_incStrong(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_decStrong(binder);
    // The count went from 2 to 1 here, so destroy must not have run yet.
    EXPECT_EQ(object.destroyed.load(), 0);
    AIBinder_decStrong(binder);
    // From here only the object may be looked at: the binder's last reference is gone and no weak
    // one keeps its memory.
    EXPECT_EQ(object.destroyed.load(), 1);
}

TEST(Binder, NullIsIgnoredOrAnsweredWithoutACrash) {
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
    AIBinder_Weak_delete(nullptr);
    AIBinder_markVintfStability(nullptr);
    // -1 cannot be mistaken for the count of a binder.
    EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
    EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
    EXPECT_FALSE(AIBinder_isRemote(nullptr));
    EXPECT_FALSE(AIBinder_isAlive(nullptr));
    EXPECT_EQ(AIBinder_ping(nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_dump(nullptr, 1, nullptr, 0), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
    AIBinder_DeathRecipient_delete(nullptr);
}

TEST(Binder, WeakReferencePromotesWhileTheBinderLivesAndToNullAfterwards) {
    TestObject object;
    AIBinder* binder = AIBinder_new(testClass(), &object);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    ASSERT_NE(weak, nullptr);

    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(promoted, binder);
    // A successful promotion adds a strong reference that the caller owns: 1 becomes 2, and the
    // test has to drop both before destroy runs.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_decStrong(promoted);

    AIBinder_decStrong(binder);
    EXPECT_EQ(object.destroyed.load(), 1);
    // The weak reference still holds the memory: promotion is safe, and null.
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    // Asked twice, since a failed promotion must leave the counts as they were and not let the
    // next one through.
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    AIBinder_Weak_delete(weak);
}

// The destroy callback of a binder that its own weak reference points at:
// promotion inside it must fail (the binder is going), and dropping the weak
// reference there must not free the binder under the running callback.
struct SelfWatching {
    TestObject object;
    AIBinder_Weak* weak = nullptr;
    // Starts as a value that is neither null nor a binder, so that a null found after the test
    // proves that the callback ran and its promotion failed.
    AIBinder* promotedInDestroy = reinterpret_cast<AIBinder*>(1);
};

// Takes over the weak reference and deletes it, so the test must not delete it again. The counter
// goes up last, once both calls on the weak reference have returned.
void destroySelfWatching(void* userData) {
    auto* self = static_cast<SelfWatching*>(userData);
    self->promotedInDestroy = AIBinder_Weak_promote(self->weak);
    AIBinder_Weak_delete(self->weak);
    self->object.destroyed.fetch_add(1);
}

TEST(Binder, DestroyCallbackCanNeitherReviveNorFreeItsBinder) {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "hwsched.test.ISelfWatching", createTestObject, destroySelfWatching, transactTestObject);
    // createTestObject hands back its argument as the user data, as the first test checks for the
    // same function's class, so the callback receives &self.
    SelfWatching self;
    AIBinder* binder = AIBinder_new(clazz, &self);
    // Has to be set before the strong reference is dropped, because the destroy callback reads it
    // during that call.
    self.weak = AIBinder_Weak_new(binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(self.object.destroyed.load(), 1);
    EXPECT_EQ(self.promotedInDestroy, nullptr);
}

TEST(BinderDeathTest, CountingABinderWhoseLastStrongReferenceWentAborts) {
    TestObject object;
    AIBinder* binder = AIBinder_new(testClass(), &object);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);  // keeps the memory valid
    AIBinder_decStrong(binder);
    // The statement runs in a child process, so the abort and any change to the counts stay there;
    // the next check starts from the same binder with no strong reference.
    EXPECT_DEATH(AIBinder_incStrong(binder), "last strong reference is gone");
    EXPECT_DEATH(AIBinder_decStrong(binder), "decStrong without a strong reference");
    AIBinder_Weak_delete(weak);
}

TEST(BinderConcurrency, CountsAndPromotionFromManyThreadsDestroyExactlyOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Every round has a fresh object and binder, which gives the race at the last reference 200
    // chances to go wrong.
    for (int round = 0; round < kRounds; ++round) {
        TestObject object;
        AIBinder* binder = AIBinder_new(testClass(), &object);
        AIBinder_Weak* weak = AIBinder_Weak_new(binder);
        // Each thread owns one strong reference and drops it at the end; the
        // last one to finish runs the destroy callback.
        for (int i = 1; i < kThreads; ++i) AIBinder_incStrong(binder);
        std::atomic<int> promotedAfterDestroy{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                for (int k = 0; k < 20; ++k) {
                    AIBinder* promoted = AIBinder_Weak_promote(weak);
                    if (promoted != nullptr) {
                        // This thread still holds its own strong reference here, so a binder that
                        // was promoted and is already destroyed means the counts went wrong.
                        if (object.destroyed.load() != 0) promotedAfterDestroy.fetch_add(1);
                        AIBinder_decStrong(promoted);
                    }
                    // Making a weak reference from the plain pointer is allowed only while a
                    // strong reference is held, hence before the thread drops its own.
                    AIBinder_Weak* extra = AIBinder_Weak_new(binder);
                    AIBinder_Weak_delete(extra);
                }
                // After this the thread may use only weak, which the test keeps until all threads
                // are joined.
                AIBinder_decStrong(binder);
                // Others may still be running; promotion now races with the end.
                AIBinder* late = AIBinder_Weak_promote(weak);
                // A late promotion can hold the last strong reference, in which case this call
                // runs the destroy callback.
                if (late != nullptr) AIBinder_decStrong(late);
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(object.destroyed.load(), 1);
        EXPECT_EQ(promotedAfterDestroy.load(), 0);
        EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
        AIBinder_Weak_delete(weak);
    }
}

TEST(Binder, AssociateClassAcceptsOnlyTheClassTheBinderWasMadeWith) {
    static AIBinder_Class* other = AIBinder_Class_define(
        "hwsched.test.IOther", createTestObject, destroyTestObject, transactTestObject);
    // Same descriptor, different class: its user data would be read as
    // another definition's type, so a local binder refuses it.
    static AIBinder_Class* twin = AIBinder_Class_define(kTestDescriptor, createTestObject,
                                                        destroyTestObject, transactTestObject);
    ASSERT_NE(twin, testClass());
    TestObject object;
    AIBinder* binder = AIBinder_new(testClass(), &object);

    EXPECT_FALSE(AIBinder_associateClass(nullptr, testClass()));
    EXPECT_FALSE(AIBinder_associateClass(binder, nullptr));
    EXPECT_FALSE(AIBinder_associateClass(binder, other));
    EXPECT_FALSE(AIBinder_associateClass(binder, twin));
    EXPECT_TRUE(AIBinder_associateClass(binder, testClass()));
    // Associating the same class again succeeds as well and changes nothing.
    EXPECT_TRUE(AIBinder_associateClass(binder, testClass()));
    EXPECT_EQ(AIBinder_getClass(binder), testClass());
    AIBinder_decStrong(binder);
}

TEST(Binder, ClassDefinitionNeedsADescriptorAndEveryCallback) {
    EXPECT_EQ(AIBinder_Class_define(nullptr, createTestObject, destroyTestObject,
                                    transactTestObject),
              nullptr);
    // Each of these calls leaves out one callback and passes the rest, so a refusal can only come
    // from the one missing.
    EXPECT_EQ(AIBinder_Class_define("d", nullptr, destroyTestObject, transactTestObject), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", createTestObject, nullptr, transactTestObject), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", createTestObject, destroyTestObject, nullptr), nullptr);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(testClass()), kTestDescriptor);
}

struct DumpRecord {
    int fd = -1;
    std::vector<std::string> args;
};
// Global because the dump callback gets no pointer of the test's own.
DumpRecord gDump;

binder_status_t recordDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    gDump.fd = fd;
    // Copies the strings, so that the test can compare them after the dump has returned.
    gDump.args.assign(args, args + numArgs);
    // A status other than STATUS_OK, to show that AIBinder_dump returns the callback's own result.
    return STATUS_BAD_TYPE;
}

TEST(Binder, LocalBinderAnswersDumpPingAndDeathQueries) {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "hwsched.test.IDumping", createTestObject, destroyTestObject, transactTestObject);
    TestObject object;
    AIBinder* binder = AIBinder_new(clazz, &object);
    EXPECT_EQ(AIBinder_dump(binder, 5, nullptr, 0), STATUS_OK);  // no dump callback yet

    // Set on the class after the binder was made: the existing binder must use it from its next
    // dump.
    AIBinder_Class_setOnDump(clazz, recordDump);
    const char* args[] = {"-a", "--verbose"};
    EXPECT_EQ(AIBinder_dump(binder, 7, args, 2), STATUS_BAD_TYPE);
    EXPECT_EQ(gDump.fd, 7);
    EXPECT_EQ(gDump.args, (std::vector<std::string>{"-a", "--verbose"}));

    EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    EXPECT_TRUE(AIBinder_isAlive(binder));
    EXPECT_FALSE(AIBinder_isRemote(binder));
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void*) {});
    // A local binder refuses both link and unlink, even with a valid recipient; a null recipient
    // gets a different status.
    EXPECT_EQ(AIBinder_linkToDeath(binder, recipient, nullptr), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_unlinkToDeath(binder, recipient, nullptr), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_linkToDeath(binder, nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    AIBinder_DeathRecipient_delete(recipient);
    AIBinder_decStrong(binder);
}

TEST(Binder, VintfMarkIsRecorded) {
    TestObject object;
    AIBinder* binder = AIBinder_new(testClass(), &object);
    EXPECT_FALSE(binder->isVintf());
    AIBinder_markVintfStability(binder);
    EXPECT_TRUE(binder->isVintf());
    AIBinder_decStrong(binder);
}

TEST(CallingIdentity, IsTheProcessOwnOutsideATransactionAndNestsPerThread) {
    using hwsched::core::ScopedCallingIdentity;
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
    {
        // The uid comes first, then the pid.
        ScopedCallingIdentity outer({1001, 4242});
        EXPECT_EQ(AIBinder_getCallingUid(), 1001u);
        EXPECT_EQ(AIBinder_getCallingPid(), 4242);
        {
            ScopedCallingIdentity inner({1002, 4343});
            EXPECT_EQ(AIBinder_getCallingPid(), 4343);
        }
        // The end of inner brings back the identity of outer, 4242, and not that of the process.
        EXPECT_EQ(AIBinder_getCallingPid(), 4242);
        pid_t seenByOtherThread = 0;
        // Joined at once, so the plain variable can be read afterwards. The new thread sees the
        // process's own pid because an identity applies only to the thread that set it.
        std::thread([&] { seenByOtherThread = AIBinder_getCallingPid(); }).join();
        EXPECT_EQ(seenByOtherThread, getpid());
    }
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

}  // namespace
