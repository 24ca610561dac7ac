/*
 * fromBinder and interface references in parcels, with binders of this
 * process: a local service object, a binder of another interface, none.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>

#include <android/binder_parcel.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hwsched_test {
namespace {

using aidl::vendor::zelto::hardware::hwsched::BnSchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterfaceDefault;

// The tests here never call its operations. They need a BnSchedAidlInterface that can be
// constructed and whose binder takes fromBinder to its local branch, so that object identity and
// lifetime can be compared.
class LocalService : public BnSchedAidlInterface {
  public:
    ndk::ScopedAStatus cur_time(int64_t, const std::string&, int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus get_sched_data(const std::string&, std::string*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus sched_msg(int32_t, const std::string&, int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
};

ndk::SpAIBinder otherInterfaceBinder() {
    // Static, so the class is defined on the first call and each later call makes another binder
    // of the same class. Its descriptor differs from the one fromBinder associates with, which
    // makes AIBinder_associateClass refuse it.
    static AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.test.IOther", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    // AIBinder_new returns a reference that is already counted, and SpAIBinder takes it over
    // without adding its own.
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

/* What a parcel holds at its first entry, read back from the start. */
ndk::SpAIBinder firstBinder(const AParcel* parcel) {
    ndk::SpAIBinder binder;
    // Writing leaves the position behind the entry, so the read has to start from 0 again. EXPECT
    // is used because ASSERT cannot return from a function with a result; if the read fails, the
    // caller gets a null binder.
    EXPECT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
    EXPECT_EQ(AParcel_readStrongBinder(parcel, binder.getR()), STATUS_OK);
    return binder;
}

TEST(FromBinderTest, NullAndOtherInterfacesGiveNoObject) {
    EXPECT_EQ(ISchedAidlInterface::fromBinder(ndk::SpAIBinder()), nullptr);
    EXPECT_EQ(ISchedAidlInterface::fromBinder(otherInterfaceBinder()), nullptr);
}

TEST(FromBinderTest, LocalBinderGivesItsServiceObjectSharedWithTheBinder) {
    std::shared_ptr<LocalService> service = ndk::SharedRefBase::make<LocalService>();
    ndk::SpAIBinder binder = service->asBinder();
    std::shared_ptr<ISchedAidlInterface> first = ISchedAidlInterface::fromBinder(binder);
    std::shared_ptr<ISchedAidlInterface> second = ISchedAidlInterface::fromBinder(binder);
    EXPECT_EQ(first.get(), service.get());
    EXPECT_EQ(second.get(), service.get());
    EXPECT_FALSE(first->isRemote());

    // One ownership: the binder's user data keeps the object after every
    // reference the test holds is gone.
    std::weak_ptr<LocalService> watch = service;
    service.reset();
    first.reset();
    second.reset();
    EXPECT_FALSE(watch.expired());
    // This was the last strong reference to the binder. Destroying the binder frees its user data,
    // which held the last owner of the service, so the object goes with it.
    binder = ndk::SpAIBinder();
    EXPECT_TRUE(watch.expired());
}

TEST(WriteToParcelTest, WritesTheObjectsBinderOrANullOne) {
    std::shared_ptr<LocalService> service = ndk::SharedRefBase::make<LocalService>();
    struct Case {
        const char* name;
        std::shared_ptr<ISchedAidlInterface> instance;
        bool expectBinder;
    };
    // `service` must not be asked for its binder before this loop, or the last case would no
    // longer cover the making of the binder inside writeToParcel.
    const std::vector<Case> cases = {
            {"empty reference", nullptr, false},
            {"default implementation, which has no binder",
             ndk::SharedRefBase::make<ISchedAidlInterfaceDefault>(), false},
            {"service whose binder does not exist yet", service, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(ISchedAidlInterface::writeToParcel(parcel.get(), c.instance), STATUS_OK);
        ndk::SpAIBinder written = firstBinder(parcel.get());
        if (c.expectBinder) {
            ASSERT_NE(written.get(), nullptr);
            // The binder made for the write is the service's, still alive
            // while the parcel holds it.
            EXPECT_EQ(written.get(), c.instance->asBinder().get());
        } else {
            // Both cases without a binder are successful writes: the entry exists and reads back
            // with STATUS_OK, but the binder in it is null.
            EXPECT_EQ(written.get(), nullptr);
        }
    }
}

TEST(ReadFromParcelTest, ReplacesTheReferenceOnlyWhenTheReadSucceeds) {
    std::shared_ptr<LocalService> service = ndk::SharedRefBase::make<LocalService>();
    struct Case {
        const char* name;
        std::function<void(AParcel*)> fill;
        binder_status_t status;
        std::shared_ptr<ISchedAidlInterface> expected;  // when the read succeeded
    };
    const std::vector<Case> cases = {
            {"null entry", [](AParcel* p) { ASSERT_EQ(AParcel_writeStrongBinder(p, nullptr), 0); },
             STATUS_OK, nullptr},
            {"binder of another interface",
             [](AParcel* p) {
                 // The temporary reference ends with this statement; the parcel's own reference
                 // keeps the binder alive until readFromParcel has read it.
                 ASSERT_EQ(AParcel_writeStrongBinder(p, otherInterfaceBinder().get()), 0);
             },
             STATUS_OK, nullptr},
            {"a service object of this process",
             [&](AParcel* p) { ASSERT_EQ(ISchedAidlInterface::writeToParcel(p, service), 0); },
             STATUS_OK, service},
            {"nothing to read", [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        // A failed ASSERT inside fill returns from the lambda alone, so the loop body would still
        // go on to the checks below.
        c.fill(parcel.get());
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);

        // A new object for each case, owned by `instance` alone because its binder is never made.
        // That lets `previous` show whether readFromParcel released it.
        std::shared_ptr<ISchedAidlInterface> instance = ndk::SharedRefBase::make<LocalService>();
        std::weak_ptr<ISchedAidlInterface> previous = instance;
        EXPECT_EQ(ISchedAidlInterface::readFromParcel(parcel.get(), &instance), c.status);
        if (c.status == STATUS_OK) {
            EXPECT_EQ(instance, c.expected);
            EXPECT_TRUE(previous.expired()) << "the replaced object kept an owner";
        } else {
            // AParcel_readStrongBinder fails on the empty parcel, so readFromParcel returns before
            // its assignment and the caller keeps the object it had.
            EXPECT_EQ(instance, previous.lock());
        }
    }
}

TEST(ReadFromParcelTest, NullDestinationIsRefused) {
    ndk::ScopedAParcel parcel(AParcel_create());
    // The parcel holds a readable null entry, which leaves the missing destination as the one
    // reason for a failure.
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    EXPECT_EQ(ISchedAidlInterface::readFromParcel(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
}

}  // namespace
}  // namespace hwsched_test
