// Several client processes with several threads each, two-way and one-way
// calls for a bounded time: every one-way message arrives, in order per
// sender, and the service's descriptors, threads and memory are flat after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "fixture.h"
#include "runtime/limits.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;

// args: seconds, threads, client index. Reports "sent <sender> <count>" per
// thread, then "calls <n> failed <m>".
HWSCHED_TEST_ROLE(soak_client) {
    const int seconds = std::stoi(args.at(0));
    const int threads = std::stoi(args.at(1));
    const int index = std::stoi(args.at(2));
    ndk::SpAIBinder service = findService();
    if (service.get() == nullptr) return 2;
    // Ready is reported only once the service is found, and work waits for "go", so the parent can
    // have every client in place before load starts on any of them.
    hwsched::testing::reportReady();
    if (hwsched::testing::readCommand() != "go") return 3;

    // Taken after "go", so time spent waiting for the other clients does not shorten the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Sized once and never resized; each worker touches only its own element, and the totals are
    // read after the joins, so no lock is needed.
    std::vector<long> sent(threads, 0);
    std::atomic<long> calls{0}, failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Client 2, thread 3 sends as 203. Ids stay distinct across clients only while a
            // client has at most 100 threads.
            const int32_t sender = index * 100 + t;
            for (int32_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
                int32_t answer = 0;
                if (echo(service.get(), i, &answer) != STATUS_OK || answer != i + 1) failed.fetch_add(1);
                // The sequence is the number of messages sent so far and moves on only after
                // STATUS_OK, so a call that fails to go out leaves no gap that the service would
                // count as out of order.
                if (record(service.get(), sender, static_cast<int32_t>(sent[t])) == STATUS_OK) {
                    ++sent[t];
                } else {
                    failed.fetch_add(1);
                }
                // One turn is two calls, the echo and the record, whether or not they succeeded.
                calls.fetch_add(2);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) {
        // The parent reads exactly one such line per thread and then the summary, so the number
        // and order of these reports must match its loop.
        hwsched::testing::report("sent " + std::to_string(index * 100 + t) + " " + std::to_string(sent[t]));
    }
    hwsched::testing::report("calls " + std::to_string(calls.load()) + " failed " + std::to_string(failed.load()));
    return 0;
}

class Soak : public ReliabilityTest {};

TEST_F(Soak, OneWayBackPressureLongerThanTheStallBoundCostsNoConnection) {
    // The service works on the first one-way message for longer than it
    // grants a peer that stalls in a frame, while the burst behind it fills
    // its queue, so it stops reading the sender meanwhile. That wait is the
    // service's own: the sender keeps its connection and every message
    // arrives, in order.
    constexpr int32_t kMessages = 400;
    // Derived from the runtime's bound, so the first message outlasts it by 1.5 seconds even if
    // that bound changes.
    const auto firstWork = runtime::kStalledFrameTimeout + std::chrono::milliseconds(1500);
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, 2);
    ASSERT_NE(binder.get(), nullptr);
    const auto firstMicros = std::chrono::duration_cast<std::chrono::microseconds>(firstWork).count();
    // 400 messages with 3000 bytes of padding each put about 1.2 MB behind the first one.
    for (int32_t i = 0; i < kMessages; ++i) {
        const int32_t micros = i == 0 ? static_cast<int32_t>(firstMicros) : 0;
        ASSERT_EQ(slowRecord(binder.get(), 7, i, micros, 3000), STATUS_OK) << "message " << i;
    }
    int32_t answer = 0;
    EXPECT_EQ(echo(binder.get(), 1, &answer), STATUS_OK);
    // Waiting for at least kMessages lets a surplus through, and the equality check below then
    // reports it.
    const std::optional<ServiceStats> done =
            statsWhen(service, [](const ServiceStats& s) { return s.records >= kMessages; });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->records, kMessages);
    EXPECT_EQ(done->outOfOrder, 0);
    EXPECT_TRUE(AIBinder_isAlive(binder.get()));
    printFigures("backpressure", {{"oneway_sent", kMessages}, {"oneway_counted", done->records}});
}

TEST_F(Soak, NothingIsLostOrReorderedAndTheServiceStaysFlat) {
    const long seconds = setting("HWSCHED_SOAK_SECONDS", 20);
    const long clients = setting("HWSCHED_SOAK_CLIENTS", 3);
    const long threads = setting("HWSCHED_SOAK_THREADS", 4);
    ChildProcess* service = startService(8);
    ASSERT_TRUE(service);
    // The baseline is taken before any client exists, so whatever the clients leave behind shows
    // up as a difference at the end.
    const std::optional<ServiceStats> before = settledStats(service);
    ASSERT_TRUE(before);

    std::vector<ChildProcess*> senders;
    for (long c = 0; c < clients; ++c) {
        ChildProcess& client =
                spawn("soak_client", {std::to_string(seconds), std::to_string(threads), std::to_string(c)});
        ASSERT_TRUE(client.waitReady()) << "client " << c;
        senders.push_back(&client);
    }
    // Sent only after every client is ready, so their load overlaps.
    for (ChildProcess* client : senders) ASSERT_TRUE(client->sendLine("go"));

    std::map<int32_t, long> sentBy;
    long totalSent = 0, calls = 0, failed = 0;
    // A client reports nothing until its run is over, so the wait must cover the whole run plus a
    // margin for the joins.
    const auto bound = std::chrono::seconds(seconds) + hwsched::testing::kDefaultWait * 3;
    for (ChildProcess* client : senders) {
        for (long t = 0; t < threads; ++t) {
            std::optional<std::string> line =
                    client->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
            ASSERT_TRUE(line) << "a client did not finish";
            std::istringstream in(*line);
            std::string word;
            int32_t sender = 0;
            long count = 0;
            in >> word >> sender >> count;
            ASSERT_EQ(word, "sent") << *line;
            // Kept per sender for comparison with the service's own count; the total alone could
            // hide a loss for one sender behind a surplus for another.
            sentBy[sender] = count;
            totalSent += count;
        }
        std::optional<std::string> summary = client->readLine();
        ASSERT_TRUE(summary);
        std::istringstream in(*summary);
        std::string word1, word2;
        long c = 0, f = 0;
        in >> word1 >> c >> word2 >> f;
        calls += c;
        failed += f;
        std::optional<int> status = client->waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(ChildProcess::describe(*status), "exit 0");
    }

    // One-way calls may still be queued in the service; wait for the count.
    const std::optional<ServiceStats> delivered =
            statsWhen(service, [&](const ServiceStats& s) { return s.records >= totalSent; });
    ASSERT_TRUE(delivered);
    long lost = 0;
    for (const auto& [sender, count] : sentBy) {
        ASSERT_TRUE(service->sendLine("sender " + std::to_string(sender)));
        std::optional<std::string> line = service->readLine();
        ASSERT_TRUE(line);
        // The reply reads "count C"; skipping the six characters of "count " turns "count 512"
        // into 512.
        const long arrived = std::stol(line->substr(6));
        EXPECT_EQ(arrived, count) << "sender " << sender;
        // A surplus makes this term negative and could cancel a loss elsewhere, which is why each
        // sender is also checked on its own above.
        lost += count - arrived;
    }
    // The clients have exited, but the service may still be releasing their connections, so this
    // polls for the baseline instead of sampling once.
    const std::optional<ServiceStats> after = statsWhen(service, [&](const ServiceStats& s) {
        return s.fds == before->fds && s.threads == before->threads && s.rootRefs == before->rootRefs;
    });
    ASSERT_TRUE(after);
    printFigures("soak", {{"seconds", seconds},
                          {"clients", clients},
                          {"threads_each", threads},
                          {"calls", calls},
                          {"failed", failed},
                          {"oneway_sent", totalSent},
                          {"oneway_counted", delivered->records},
                          {"lost", lost},
                          {"out_of_order", delivered->outOfOrder},
                          {"fds_before", before->fds},
                          {"fds_after", after->fds},
                          {"threads_before", before->threads},
                          {"threads_after", after->threads},
                          {"rss_kib_before", before->rssKiB},
                          {"rss_kib_after", after->rssKiB}});
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(delivered->records, totalSent);
    EXPECT_EQ(delivered->outOfOrder, 0);
    // With the defaults, 3 clients of 4 threads make 12 senders; colliding ids or a silent thread
    // would give fewer.
    EXPECT_EQ(delivered->senders, clients * threads);
    EXPECT_EQ(after->fds, before->fds) << after->describe();
    EXPECT_EQ(after->threads, before->threads) << after->describe();
    EXPECT_EQ(after->rootRefs, before->rootRefs) << after->describe();
    // Flat memory: what the allocator keeps for reuse, not what the calls made.
    if (residentMemoryIsMeaningful()) {
        // The bound is 32 MiB, written in KiB as 32768, and limits growth only: a service that
        // shrank passes.
        EXPECT_LT(after->rssKiB - before->rssKiB, 32 * 1024) << after->describe();
    }
}

}  // namespace
}  // namespace hwsched::reliability
