/*
 * The stub: its binder object made on demand, held weakly, marked VINTF
 * before anyone sees it, and the fixed answers. The platform recorder stands
 * in front of the platform and shows the calls the stub makes.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>
#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform_recorder.h"
#include "recording_service.h"

namespace {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;
using hwsched_test::RecordingService;
using Lines = std::vector<std::string>;

/* The platform calls recorded since the last look. */
Lines recorded() {
    Lines lines = hwsched_recorder_lines();
    hwsched_recorder_clear();
    return lines;
}

class Stub : public ::testing::Test {
  protected:
    void SetUp() override { hwsched_recorder_reset(); }
};

TEST_F(Stub, MakesOneMarkedBinderOnFirstAsBinderAndReusesItWhileHeld) {
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    EXPECT_EQ(recorded(), Lines{});

    ndk::SpAIBinder binder = service->asBinder();
    ASSERT_NE(binder.get(), nullptr);
    // Marked before the stub takes its weak reference and before it returns;
    // the stub had no weak reference to release yet.
    EXPECT_EQ(recorded(), (Lines{"new B1", "markVintf B1", "weakNew W1 B1", "weakDelete null"}));
    // The binder's user data owns the service itself.
    EXPECT_EQ(ndk::ICInterface::ICInterfaceData::getInterface(binder.get()).get(), service.get());
    EXPECT_FALSE(AIBinder_isRemote(binder.get()));

    ndk::SpAIBinder again = service->asBinder();
    EXPECT_EQ(again.get(), binder.get());
    EXPECT_EQ(recorded(), Lines{});
}

TEST_F(Stub, MakesANewBinderOnceTheOldOneHasGone) {
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    service->asBinder();  // made and dropped at once
    EXPECT_EQ(service->owners(), 1);
    recorded();

    ndk::SpAIBinder binder = service->asBinder();
    ASSERT_NE(binder.get(), nullptr);
    // The new weak reference is made before the stale one is released.
    EXPECT_EQ(recorded(), (Lines{"new B2", "markVintf B2", "weakNew W2 B2", "weakDelete W1"}));
    EXPECT_EQ(service->owners(), 2);
    EXPECT_EQ(service->asBinder().get(), binder.get());
}

TEST_F(Stub, ServiceOwnedOnlyByItsBinderLivesUntilTheBinderGoes) {
    bool destroyed = false;
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    service->destroyed = &destroyed;
    ndk::SpAIBinder binder = service->asBinder();
    service.reset();
    EXPECT_FALSE(destroyed);
    recorded();

    // The binder object answers calls for the service that only it holds.
    std::shared_ptr<ISchedAidlInterface> reached =
            std::static_pointer_cast<ISchedAidlInterface>(
                    ndk::ICInterface::ICInterfaceData::getInterface(binder.get()));
    ASSERT_NE(reached, nullptr);
    reached.reset();

    binder = ndk::SpAIBinder();
    EXPECT_TRUE(destroyed);
    // Going, the stub releases its weak reference.
    EXPECT_EQ(recorded(), Lines{"weakDelete W1"});
}

TEST_F(Stub, AnswersVersionOneAndItsHashOverAnyPreviousValue) {
    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>();
    int32_t version = -7;
    ndk::ScopedAStatus versionStatus = service->getInterfaceVersion(&version);
    ASSERT_NE(versionStatus.get(), nullptr);
    EXPECT_TRUE(versionStatus.isOk());
    EXPECT_EQ(version, 1);

    std::string hash = "a previous value longer than the hash itself, to be overwritten";
    ndk::ScopedAStatus hashStatus = service->getInterfaceHash(&hash);
    ASSERT_NE(hashStatus.get(), nullptr);
    EXPECT_TRUE(hashStatus.isOk());
    EXPECT_EQ(hash, "c2816c5eaacfdb19a786ac0b4395a571b0af25f3");

    EXPECT_FALSE(service->isRemote());
    EXPECT_EQ(service->dump(-1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(service->handleShellCommand(-1, -1, -1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(recorded(), Lines{});  // none of these touches the platform
}

/* A service with dump and shell-command answers of its own. */
class AnsweringService : public RecordingService {
  public:
    static constexpr binder_status_t kDumpAnswer = 11;
    static constexpr binder_status_t kShellAnswer = 12;
    binder_status_t dump(int, const char**, uint32_t numArgs) override {
        dumpArgs = numArgs;
        return kDumpAnswer;
    }
    binder_status_t handleShellCommand(int, int, int, const char**, uint32_t argc) override {
        shellArgs = argc;
        return kShellAnswer;
    }
    uint32_t dumpArgs = 0;
    uint32_t shellArgs = 0;
};

TEST_F(Stub, BinderAnswersDumpAndShellCommandThroughTheService) {
    std::shared_ptr<AnsweringService> service = ndk::SharedRefBase::make<AnsweringService>();
    ndk::SpAIBinder binder = service->asBinder();
    const char* args[] = {"-a", "-b"};
    EXPECT_EQ(AIBinder_dump(binder.get(), -1, args, 2), AnsweringService::kDumpAnswer);
    EXPECT_EQ(service->dumpArgs, 2u);

    AIBinder_handleShellCommand shellCommand = hwsched_recorder_shell_command();
    ASSERT_NE(shellCommand, nullptr);
    EXPECT_EQ(shellCommand(binder.get(), -1, -1, -1, args, 1), AnsweringService::kShellAnswer);
    EXPECT_EQ(service->shellArgs, 1u);
}

}  // namespace
