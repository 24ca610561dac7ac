// A process is who the kernel says it is on the connection: one that says
// another's session number gets a session of its own, and the other still
// reaches the service.
#include <gtest/gtest.h>

#include <android/binder_manager.h>

#include <cerrno>
#include <string>

#include "fixture.h"
#include "raw_peer.h"
#include "runtime/runtime.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::ConnectionRole;

// Reports its runtime's nonce (what its hellos will say) before it has said
// any, then on "go" looks the service up and calls it: "echo STATUS", or
// "errno N" as the failed lookup said.
HWSCHED_TEST_ROLE(nonce_victim) {
    hwsched::testing::report(std::to_string(runtime::Runtime::get().nonce()));
    if (hwsched::testing::readCommand() != std::optional<std::string>("go")) return 1;
    errno = 0;
    ndk::SpAIBinder found(AServiceManager_checkService(kInstance));
    if (found.get() == nullptr) {
        hwsched::testing::report("errno " + std::to_string(errno));
        return 0;
    }
    int32_t answer = 0;
    hwsched::testing::report("echo " + std::to_string(echo(found.get(), 1, &answer)));
    hwsched::testing::readCommand();
    return 0;
}

// args: nonce. Says hello with it, as a lookup and as a call connection,
// reports "control STATUS call STATUS" and holds both until told to go.
HWSCHED_TEST_ROLE(nonce_squatter) {
    const uint64_t nonce = std::stoull(args.at(0));
    RawPeer control = RawPeer::connect(kInstance);
    RawPeer call = RawPeer::connect(kInstance);
    auto said = [&](RawPeer& peer, ConnectionRole role, const char* name) {
        const std::optional<binder_status_t> answer = peer.valid() ? peer.helloAnswer(role, nonce, name) : std::nullopt;
        return answer ? std::to_string(*answer) : std::string("none");
    };
    hwsched::testing::report("control " + said(control, ConnectionRole::kControl, kInstance) + " call " +
                             said(call, ConnectionRole::kCall, ""));
    hwsched::testing::readCommand();
    return 0;
}

class Identity : public ReliabilityTest {};

TEST_F(Identity, AProcessThatSaysAnothersNonceFirstDoesNotLockItOut) {
    ASSERT_NE(startService(), nullptr);
    ChildProcess& victim = spawn("nonce_victim");
    const std::optional<std::string> nonce = victim.readLine();
    ASSERT_TRUE(nonce);

    // The squatter is admitted, as a session of its own process.
    ChildProcess& squatter = spawn("nonce_squatter", {*nonce});
    EXPECT_EQ(squatter.readLine(), "control 0 call 0");

    // While it holds both connections, the victim looks up and calls.
    ASSERT_TRUE(victim.sendLine("go"));
    EXPECT_EQ(victim.readLine(), "echo 0");
    squatter.closeCommands();
    victim.closeCommands();
    EXPECT_TRUE(squatter.waitExit());
    EXPECT_TRUE(victim.waitExit());
}

TEST_F(Identity, ARefusedHelloTellsNothingOfTheServicesSession) {
    ASSERT_NE(startService(), nullptr);
    // Refused for a name it does not serve, and for a protocol it does not
    // speak: neither answer carries a session number.
    RawPeer unknown = RawPeer::connect(kInstance);
    ASSERT_TRUE(unknown.valid());
    std::vector<uint8_t> body;
    putU32(&body, runtime::wire::kProtocolVersion);
    putU32(&body, static_cast<uint32_t>(ConnectionRole::kControl));
    putU64(&body, 0x5e55);
    const std::string name = "hwsched.test.INobody/default";
    putU32(&body, static_cast<uint32_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    ASSERT_TRUE(unknown.send(rawFrame(runtime::wire::Command::kHello, body)));
    std::optional<runtime::wire::Message> refusal = unknown.readFrame(hwsched::testing::kDefaultWait);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(refusal->nonce, 0u);

    RawPeer stranger = RawPeer::connect(kInstance);
    ASSERT_TRUE(stranger.valid());
    body[0] ^= 0x40;  // another protocol version
    ASSERT_TRUE(stranger.send(rawFrame(runtime::wire::Command::kHello, body)));
    refusal = stranger.readFrame(hwsched::testing::kDefaultWait);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, STATUS_BAD_TYPE);
    EXPECT_EQ(refusal->nonce, 0u);
}

}  // namespace
}  // namespace hwsched::reliability
