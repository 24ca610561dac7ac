// A service and its clients in separate processes: calls, replies, the pool,
// identity, dump, one-way order.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "support/multiprocess.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::MultiProcessTest;

// Serves one echo object under kEchoInstance until the parent goes. args:
// the pool size (default 4).
HWSCHED_TEST_ROLE(echo_service) {
    if (!args.empty()) ABinderProcess_setThreadPoolMaxThreadCount(std::stoul(args[0]));
    ndk::SpAIBinder echo = makeEcho();
    if (AServiceManager_addService(echo.get(), kEchoInstance) != EX_NONE) return 2;
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    while (auto command = hwsched::testing::readCommand()) {
        if (*command == "destroyed") hwsched::testing::report(std::to_string(destroyedCount()));
    }
    return 0;
}

class CrossProcess : public MultiProcessTest {
  protected:
    ndk::SpAIBinder startService(const std::vector<std::string>& args = {}) {
        service_ = spawnReady("echo_service", args);
        if (service_ == nullptr) return nullptr;
        return ndk::SpAIBinder(AServiceManager_checkService(kEchoInstance));
    }
    ChildProcess* service_ = nullptr;
};

TEST_F(CrossProcess, TwoWayCallRunsInTheServiceAndBringsItsReplyBack) {
    ndk::SpAIBinder echo = startService();
    ASSERT_NE(echo.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(echo.get()));
    EXPECT_EQ(AIBinder_getUserData(echo.get()), nullptr);
    EXPECT_TRUE(AIBinder_associateClass(echo.get(), echoClass()));

    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::string text = "hello across";
    EXPECT_EQ(callEcho(echo.get(), 41, &status, &text), 42);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(text, "hello across");
    EXPECT_EQ(AIBinder_ping(echo.get()), STATUS_OK);
}

}  // namespace
}  // namespace hwsched::runtime::testing
