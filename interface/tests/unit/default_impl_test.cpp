#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterfaceDefault.h>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterfaceDefault;

/* Records, when it goes, whether default_impl already held its successor. */
class WatchedDefault : public ISchedAidlInterfaceDefault {
  public:
    explicit WatchedDefault(bool* destroyed, const ISchedAidlInterface** installedThen)
        : destroyed_(destroyed), installedThen_(installedThen) {}
    ~WatchedDefault() override {
        *destroyed_ = true;
        *installedThen_ = ISchedAidlInterface::getDefaultImpl().get();
    }

  private:
    bool* destroyed_;
    const ISchedAidlInterface** installedThen_;
};

/* default_impl is one per process and cannot be emptied again, so its whole
 * life is one test. */
TEST(DefaultImpl, StartsEmptyAndIsReplacedOnlyByAnObject) {
    const std::shared_ptr<ISchedAidlInterface>& installed = ISchedAidlInterface::getDefaultImpl();
    EXPECT_EQ(installed, nullptr);
    EXPECT_FALSE(ISchedAidlInterface::setDefaultImpl(nullptr));
    EXPECT_EQ(installed, nullptr);

    bool firstDestroyed = false;
    const ISchedAidlInterface* installedWhenFirstWent = nullptr;
    std::shared_ptr<ISchedAidlInterface> first =
            ndk::SharedRefBase::make<WatchedDefault>(&firstDestroyed, &installedWhenFirstWent);
    ASSERT_TRUE(ISchedAidlInterface::setDefaultImpl(first));
    // The reference read earlier is default_impl itself, so it shows the change.
    EXPECT_EQ(installed, first);
    EXPECT_EQ(first.use_count(), 2);

    // Installing the installed object again keeps it, with the same owners.
    EXPECT_TRUE(ISchedAidlInterface::setDefaultImpl(installed));
    EXPECT_EQ(installed, first);
    EXPECT_EQ(first.use_count(), 2);

    // An empty reference changes nothing.
    EXPECT_FALSE(ISchedAidlInterface::setDefaultImpl(nullptr));
    EXPECT_EQ(installed, first);

    // Replaced while only default_impl holds it: it goes inside the call,
    // after its successor is in place.
    const ISchedAidlInterface* firstAddress = first.get();
    first.reset();
    std::shared_ptr<ISchedAidlInterface> second =
            ndk::SharedRefBase::make<ISchedAidlInterfaceDefault>();
    EXPECT_TRUE(ISchedAidlInterface::setDefaultImpl(second));
    EXPECT_TRUE(firstDestroyed);
    EXPECT_EQ(installedWhenFirstWent, second.get());
    EXPECT_NE(installedWhenFirstWent, firstAddress);
    EXPECT_EQ(installed, second);
}

TEST(DefaultImplementation, AnswersUnknownTransactionAndTouchesNothing) {
    std::shared_ptr<ISchedAidlInterface> fallback =
            ndk::SharedRefBase::make<ISchedAidlInterfaceDefault>();
    std::string out = "kept";
    struct Case {
        const char* operation;
        ndk::ScopedAStatus status;
    } cases[] = {
            {"cur_time", fallback->cur_time(7, "name", 3)},
            {"get_sched_data", fallback->get_sched_data("query", &out)},
            {"sched_msg", fallback->sched_msg(1, "text", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        ASSERT_NE(c.status.get(), nullptr);
        EXPECT_FALSE(c.status.isOk());
        EXPECT_EQ(c.status.getStatus(), STATUS_UNKNOWN_TRANSACTION);
    }
    EXPECT_EQ(out, "kept");
}

TEST(DefaultImplementation, AnswersVersionZeroAndEmptyHashAndHasNoBinder) {
    std::shared_ptr<ISchedAidlInterface> fallback =
            ndk::SharedRefBase::make<ISchedAidlInterfaceDefault>();
    int32_t version = 5;
    ndk::ScopedAStatus versionStatus = fallback->getInterfaceVersion(&version);
    ASSERT_NE(versionStatus.get(), nullptr);
    EXPECT_TRUE(versionStatus.isOk());
    EXPECT_EQ(version, 0);

    std::string hash = "previous";
    ndk::ScopedAStatus hashStatus = fallback->getInterfaceHash(&hash);
    ASSERT_NE(hashStatus.get(), nullptr);
    EXPECT_TRUE(hashStatus.isOk());
    EXPECT_EQ(hash, "");

    EXPECT_EQ(fallback->asBinder().get(), nullptr);
    EXPECT_FALSE(fallback->isRemote());
    EXPECT_EQ(fallback->dump(-1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(fallback->handleShellCommand(-1, -1, -1, nullptr, 0), STATUS_OK);

    // Without a binder it travels in a parcel as a null binder.
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(ISchedAidlInterface::writeToParcel(parcel.get(), fallback), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ndk::SpAIBinder read;
    ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), read.getR()), STATUS_OK);
    EXPECT_EQ(read.get(), nullptr);
}

}  // namespace
