// Connections that each send all but the last byte of the largest frame:
// before their hello (refused at once: a nobody may send only small frames)
// and after it (held within the process's receive budget, the largest
// closed first). The service stays up and small, also under a limit on its
// address space, and other clients' calls go on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"
#include "runtime/limits.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;

// The processes the flood comes from: each holds fewer connections than a
// process's share, so the whole flood is admitted.
constexpr int kFlooders = 4;

// args: connections, "hello" or "bare". Opens the connections, on each
// (after a hello when asked) sends all but the last byte of the largest
// frame, and reports "flooded OPENED CLOSED": the connections opened and
// those the service has closed since. Holds the rest until told to go.
HWSCHED_TEST_ROLE(frame_flooder) {
    const long count = std::stol(args.at(0));
    const bool withHello = args.at(1) == "hello";
    std::vector<uint8_t> frame = rawFrame(Command::kTransaction, {}, runtime::wire::kMaxFrameBody);
    frame.resize(runtime::wire::kFrameHeaderSize + runtime::wire::kMaxFrameBody - 1, 0);
    std::vector<RawPeer> peers;
    for (long i = 0; i < count; ++i) {
        RawPeer peer = RawPeer::connect(kInstance);
        if (!peer.valid()) continue;
        const uint64_t nonce = (static_cast<uint64_t>(::getpid()) << 32) + static_cast<uint64_t>(i) + 1;
        if (withHello && !peer.hello(ConnectionRole::kControl, nonce, kInstance)) continue;
        peers.push_back(std::move(peer));
    }
    // A send that the service cuts short (it closed the connection) is
    // what the flood is for: it counts as closed, as do the connections it
    // closed after it took their bytes.
    long closed = 0;
    std::vector<bool> sent;
    for (RawPeer& peer : peers) sent.push_back(peer.send(frame));
    for (size_t i = 0; i < peers.size(); ++i) {
        closed += !sent[i] || peers[i].closedWithin(std::chrono::milliseconds(20));
    }
    hwsched::testing::report("flooded " + std::to_string(peers.size()) + " " + std::to_string(closed));
    (void)hwsched::testing::readCommand();
    return 0;
}

class MemoryBudget : public ReliabilityTest {
protected:
    struct Flood {
        long opened = 0;
        long closed = 0;
    };

    // Floods the service from kFlooders processes with `connections` in all.
    Flood flood(long connections, const char* mode, std::vector<ChildProcess*>* flooders) {
        for (int i = 0; i < kFlooders; ++i) {
            flooders->push_back(&spawn("frame_flooder", {std::to_string(connections / kFlooders), mode}));
        }
        Flood total;
        for (ChildProcess* flooder : *flooders) {
            std::optional<std::string> line = flooder->readLine(std::chrono::seconds(120));
            EXPECT_TRUE(line && line->rfind("flooded ", 0) == 0) << (line ? *line : "no report");
            if (!line) continue;
            long opened = 0, closed = 0;
            if (std::sscanf(line->c_str(), "flooded %ld %ld", &opened, &closed) == 2) {
                total.opened += opened;
                total.closed += closed;
            }
        }
        return total;
    }

    // The flood of 480 connections in `mode` on `service`, its figures
    // printed as `name` (with `extra` ones).
    void floodAndRecover(ChildProcess* service, const std::string& name, const char* mode, long rssBoundKiB,
                         Figures extra = {}) {
        ndk::SpAIBinder binder = findService();
        ASSERT_NE(binder.get(), nullptr);
        const int calls = static_cast<int>(setting("HWSCHED_LATENCY_CALLS", 2000));
        const Latency before = measure(binder.get(), calls);
        std::optional<ServiceStats> baseline = settledStats(service);
        ASSERT_TRUE(baseline);

        std::vector<ChildProcess*> flooders;
        const Flood flooded = flood(480, mode, &flooders);
        const Latency during = measure(binder.get(), calls);
        std::optional<ServiceStats> held = stats(service);
        ASSERT_TRUE(held) << "the service did not survive the flood";

        for (ChildProcess* flooder : flooders) flooder->closeCommands();
        for (ChildProcess* flooder : flooders) EXPECT_TRUE(flooder->waitExit());
        std::optional<ServiceStats> after = backAtBaseline(service, *baseline, rssBoundKiB);
        ASSERT_TRUE(after);
        const Latency recovered = measure(binder.get(), calls);

        EXPECT_EQ(flooded.opened, 480) << "the flood is admitted whole (" << kFlooders << " processes)";
        EXPECT_EQ(before.failed + during.failed + recovered.failed, 0);
        if (residentMemoryIsMeaningful()) {
            EXPECT_LE(held->rssKiB - baseline->rssKiB, rssBoundKiB) << "resident memory under the flood";
        }
        Figures figures{{"connections", flooded.opened},
                        {"closed_by_service", flooded.closed},
                        {"rss_during_kib", held->rssKiB},
                        {"fds_during", held->fds}};
        for (auto& figure : recoveryFigures(*baseline, *after,
                                            {{"before", before}, {"during", during}, {"after", recovered}})) {
            figures.push_back(figure);
        }
        figures.insert(figures.end(), extra.begin(), extra.end());
        printFigures(name, figures);
    }
};

TEST_F(MemoryBudget, LargestFramesBeforeTheHelloAreRefusedAtOnce) {
    // Each connection is closed at the header that announces more than a
    // hello: the service holds next to nothing for any of them.
    ChildProcess* service = startService();
    ASSERT_NE(service, nullptr);
    floodAndRecover(service, "partial-frames-before-hello", "bare", 16 * 1024);
}

TEST_F(MemoryBudget, PartialFramesAfterTheHelloStayWithinTheBudgetUnderALimitOnAddressSpace) {
    // 480 frames of 1.2 MiB each would be 570 MiB; the service holds its
    // budget at most (and what closed connections give back meanwhile). It
    // runs with its usual address space plus room for its budget, far less
    // than the flood would take unbounded: an allocation that fails must
    // not end it. (Sanitizers reserve address space of their own: there
    // the service runs without the limit.)
    std::vector<std::string> launcher;
    long usualKiB = 0, limitKiB = 0;
    if (residentMemoryIsMeaningful()) {
        ChildProcess* probe = startService();
        ASSERT_NE(probe, nullptr);
        usualKiB = virtualKiB(probe->pid());
        ASSERT_GT(usualKiB, 0);
        ASSERT_TRUE(probe->kill());
        ASSERT_TRUE(probe->waitExit());
        limitKiB = usualKiB + static_cast<long>(4 * runtime::kMaxReceiveBufferBytes / 1024);
        launcher = {"prlimit", "--as=" + std::to_string(limitKiB * 1024), "--"};
    }
    ChildProcess& service = spawn("reliability_service", {"4"}, {}, launcher);
    ASSERT_TRUE(service.waitReady());
    floodAndRecover(&service, "partial-frames-after-hello", "hello",
                    static_cast<long>(2 * runtime::kMaxReceiveBufferBytes / 1024),
                    {{"address_limit_kib", limitKiB}, {"usual_address_space_kib", usualKiB}});
}

}  // namespace
}  // namespace hwsched::reliability
