// A peer that sends request after request on its call connection without
// waiting for the replies keeps that connection readable all the time: a
// service with a single pool thread still serves other callers between its
// frames.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::Event;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;

class PipeliningPeer : public ReliabilityTest {};

TEST_F(PipeliningPeer, DoesNotKeepTheOnlyPoolThreadFromOtherCallers) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, 1);
    ASSERT_NE(binder.get(), nullptr);

    const uint64_t nonce = 0x5157a11ed0000001;
    RawPeer control = RawPeer::connect(kInstance);
    const std::optional<uint64_t> root = control.hello(ConnectionRole::kControl, nonce, kInstance);
    ASSERT_TRUE(root && *root != 0);
    RawPeer flooder = RawPeer::connect(kInstance);
    ASSERT_TRUE(flooder.hello(ConnectionRole::kCall, nonce, ""));

    std::vector<uint8_t> ping;
    putU64(&ping, *root);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 64; ++i) {
        const std::vector<uint8_t> frame = rawFrame(Command::kPing, ping);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    // Replies are read and dropped, so the service never blocks on them.
    Event answered;
    std::thread drain([&] {
        uint8_t bytes[64 * 1024];
        while (::recv(flooder.fd(), bytes, sizeof(bytes), 0) > 0) answered.notify();
    });
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load() && flooder.send(batch)) {
        }
    });
    EXPECT_TRUE(answered.waitFor());

    int echoed = 0;
    Event done;
    std::thread caller([&] {
        for (int32_t i = 0; i < 20; ++i) {
            int32_t answer = 0;
            if (echo(binder.get(), i, &answer) == STATUS_OK && answer == i + 1) ++echoed;
        }
        done.notify();
    });
    const bool completed = done.waitFor();
    // A caller left waiting is freed by the service's end.
    if (!completed) service->kill(SIGKILL);
    caller.join();
    stop = true;
    ::shutdown(flooder.fd(), SHUT_RDWR);
    flood.join();
    drain.join();
    EXPECT_TRUE(completed);
    EXPECT_EQ(echoed, 20);
}

}  // namespace
}  // namespace hwsched::reliability
