// Peers that stop reading what the service sends them: clients stopped with
// SIGSTOP in a loop of large replies, raw peers that never read their
// replies, a peer that never reads its control connection while the service
// releases references to it, and dumps into pipes nobody reads. Each costs
// only the peer that does not read (its connection, its session, or its
// dump), after the service's bound: other clients are served before, during
// and after, and the service's descriptors, threads and memory come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"
#include "runtime/limits.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::Counter;
using hwsched::testing::kDefaultWait;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;
using runtime::wire::ObjectKind;

constexpr uint32_t kPoolThreads = 4;
// Far more than a socket holds, so that a reply to a peer that does not
// read cannot be sent whole.
constexpr int32_t kLargeReply = 900 * 1024;
// The longest the service may take to let go of a peer that does not read.
constexpr auto kLetGoBound = 2 * runtime::kSendStallTimeout + kDefaultWait;

// Calls kBulk for good; ready once the first reply came.
HWSCHED_TEST_ROLE(bulk_caller) {
    ndk::SpAIBinder binder = findService();
    if (binder.get() == nullptr) return 2;
    int32_t received = 0;
    if (bulk(binder.get(), kLargeReply, &received) != STATUS_OK) return 3;
    hwsched::testing::reportReady();
    while (bulk(binder.get(), kLargeReply, &received) == STATUS_OK) {
    }
    return 0;
}

std::vector<uint8_t> transaction(uint64_t target, uint32_t code, const std::vector<uint8_t>& data,
                                 const std::vector<uint64_t>& senderObjects = {}) {
    std::vector<std::pair<ObjectKind, uint64_t>> objects;
    for (uint64_t id : senderObjects) objects.emplace_back(ObjectKind::kSenderObject, id);
    return rawFrame(Command::kTransaction,
                    transactionBody(target, code, 0, static_cast<uint32_t>(data.size()), objects, data));
}

// A raw peer's control connection and call connection, under one nonce.
struct RawSession {
    RawPeer control;
    RawPeer calls;
    uint64_t root = 0;

    static std::optional<RawSession> open(uint64_t nonce) {
        RawSession session;
        session.control = RawPeer::connect(kInstance);
        std::optional<uint64_t> root = session.control.hello(ConnectionRole::kControl, nonce, kInstance);
        session.calls = RawPeer::connect(kInstance);
        if (!root || *root == 0 || !session.calls.hello(ConnectionRole::kCall, nonce, "")) return std::nullopt;
        session.root = *root;
        return session;
    }
};

class StalledReaders : public ReliabilityTest {
protected:
    struct Stall {
        // Starts the peers that stop reading; true once the service feels it.
        std::function<bool()> start;
        // True once the service has let go of them (within kLetGoBound).
        std::function<bool()> letGo;
        // Ends whatever of them is left.
        std::function<void()> end;
    };

    // Runs the stall between three rounds of this process's calls, and
    // checks that the calls are served in all three, that a new client is
    // greeted during it, and that the service ends where it began.
    void servedThroughout(const std::string& name, ChildProcess* service, AIBinder* binder, const Stall& stall) {
        const int calls = static_cast<int>(setting("HWSCHED_LATENCY_CALLS", 500));
        // After this process's first calls, which make its call connection.
        const Latency before = measure(binder, calls);
        const std::optional<ServiceStats> base = settledStats(service);
        ASSERT_TRUE(base);

        ASSERT_TRUE(stall.start()) << "the service never felt the stall";
        const std::optional<ServiceStats> stalled = stats(service);
        const std::optional<Latency> during =
                measureWithin(binder, calls, kDefaultWait, [&] { (void)service->kill(SIGKILL); });
        bool greeted = false;
        if (during) {
            RawPeer newcomer = RawPeer::connect(kInstance);
            greeted = newcomer.hello(ConnectionRole::kControl, random_() | 1, kInstance).has_value();
        }
        const bool letGo = during && stall.letGo();
        stall.end();

        const std::optional<ServiceStats> after = statsWhen(
                service,
                [&](const ServiceStats& s) {
                    return s.fds <= base->fds && s.threads <= base->threads && s.sendQueued == 0;
                },
                kDefaultWait);
        const Latency later = during ? measure(binder, calls) : Latency{};

        ASSERT_TRUE(during) << "other clients were not served during the stall";
        EXPECT_TRUE(greeted) << "a new client was not greeted during the stall";
        EXPECT_TRUE(letGo) << "the service did not let go of the peers that do not read";
        EXPECT_EQ(before.failed, 0);
        EXPECT_EQ(during->failed, 0);
        EXPECT_EQ(later.failed, 0);
        ASSERT_TRUE(after);
        EXPECT_LE(after->fds, base->fds) << after->describe();
        EXPECT_LE(after->threads, base->threads) << after->describe();
        EXPECT_EQ(after->sendQueued, 0) << after->describe();
        if (residentMemoryIsMeaningful()) {
            EXPECT_LT(after->rssKiB - base->rssKiB, 32 * 1024) << after->describe();
        }
        printFigures(name, {{"calls_each_run", calls},
                            {"before_p50_us", before.p50us},
                            {"before_p99_us", before.p99us},
                            {"during_p50_us", during->p50us},
                            {"during_p99_us", during->p99us},
                            {"after_p50_us", later.p50us},
                            {"after_p99_us", later.p99us},
                            {"queued_bytes_in_stall", stalled ? stalled->sendQueued : -1},
                            {"fds_base", base->fds},
                            {"fds_after", after->fds},
                            {"threads_base", base->threads},
                            {"threads_after", after->threads},
                            {"rss_kib_base", base->rssKiB},
                            {"rss_kib_after", after->rssKiB}});
    }

    // Stats until `done` holds, within `bound`.
    bool serviceReaches(ChildProcess* service, const std::function<bool(const ServiceStats&)>& done,
                        std::chrono::milliseconds bound) {
        const std::optional<ServiceStats> s = statsWhen(service, done, bound);
        return s && done(*s);
    }

    std::mt19937_64 random_{29};
};

TEST_F(StalledReaders, ClientsStoppedInTheirCallsCostOnlyTheirOwnConnections) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, kPoolThreads);
    ASSERT_NE(binder.get(), nullptr);
    std::vector<ChildProcess*> clients;
    const auto signalAll = [&](int signal) {
        for (ChildProcess* client : clients) (void)client->kill(signal);
    };
    Stall stall;
    stall.start = [&] {
        for (uint32_t i = 0; i < kPoolThreads + 2; ++i) {
            ChildProcess* client = spawnReady("bulk_caller");
            if (client == nullptr) return false;
            clients.push_back(client);
        }
        // Stopped while some reply is on its way (nearly always at once; the
        // clients spend most of their time receiving).
        for (int attempt = 0; attempt < 20; ++attempt) {
            signalAll(SIGSTOP);
            if (serviceReaches(service, [](const ServiceStats& s) { return s.sendQueued > 0; },
                               std::chrono::milliseconds(500))) {
                return true;
            }
            signalAll(SIGCONT);
        }
        return false;
    };
    stall.letGo = [&] {
        return serviceReaches(service, [](const ServiceStats& s) { return s.sendQueued == 0; }, kLetGoBound);
    };
    stall.end = [&] {
        signalAll(SIGKILL);
        for (ChildProcess* client : clients) (void)client->waitExit();
    };
    servedThroughout("stopped-clients", service, binder.get(), stall);
}

TEST_F(StalledReaders, RawPeersThatNeverReadTheirRepliesHoldNoPoolThread) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, kPoolThreads);
    ASSERT_NE(binder.get(), nullptr);
    std::vector<RawSession> peers;
    long cut = 0;
    Stall stall;
    stall.start = [&] {
        std::vector<uint8_t> size;
        putU32(&size, static_cast<uint32_t>(kLargeReply));
        for (uint32_t i = 0; i < kPoolThreads; ++i) {
            std::optional<RawSession> session = RawSession::open(random_() | 1);
            if (!session || !session->calls.send(transaction(session->root, kBulk, size))) return false;
            peers.push_back(std::move(*session));
        }
        // Every reply built, and its rest waiting for a reader.
        return serviceReaches(
                service,
                [](const ServiceStats& s) { return s.sendQueued >= long{kPoolThreads} * kLargeReply / 2; },
                kDefaultWait);
    };
    stall.letGo = [&] {
        if (!serviceReaches(service, [](const ServiceStats& s) { return s.sendQueued == 0; }, kLetGoBound)) {
            return false;
        }
        // Each lost the connection it did not read; its session stays.
        for (RawSession& peer : peers) cut += peer.calls.closedWithin(kDefaultWait);
        return cut == long{kPoolThreads};
    };
    stall.end = [&] { peers.clear(); };
    servedThroughout("unread-replies", service, binder.get(), stall);
    EXPECT_EQ(cut, long{kPoolThreads});
}

TEST_F(StalledReaders, APeerThatNeverReadsItsControlConnectionLosesItsSessionNotThePool) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, kPoolThreads);
    ASSERT_NE(binder.get(), nullptr);
    std::optional<RawSession> peer;
    std::atomic<bool> stop{false};
    std::atomic<long> released{0};
    std::thread caller;
    Stall stall;
    stall.start = [&] {
        peer = RawSession::open(random_() | 1);
        if (!peer) return false;
        // Calls that each hand the service a new object of ours: the service
        // releases each when its call ends, on the control connection this
        // peer never reads. The replies are read.
        caller = std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + kLetGoBound;
            for (uint64_t id = 1; !stop.load() && std::chrono::steady_clock::now() < deadline; ++id) {
                if (!peer->calls.send(transaction(peer->root, kWhoCalls, {}, {id})) ||
                    !peer->calls.readFrame(kDefaultWait)) {
                    return;  // the session has ended
                }
                released.fetch_add(1);
            }
        });
        return serviceReaches(service, [](const ServiceStats& s) { return s.sendQueued > 0; }, kDefaultWait);
    };
    stall.letGo = [&] {
        if (!serviceReaches(service, [](const ServiceStats& s) { return s.sendQueued == 0; }, kLetGoBound)) {
            return false;
        }
        // Its session ends: both its connections are closed.
        return peer->control.closedWithin(kDefaultWait) && peer->calls.closedWithin(kDefaultWait);
    };
    stall.end = [&] {
        stop = true;
        if (peer) ::shutdown(peer->calls.fd(), SHUT_RDWR);
        if (caller.joinable()) caller.join();
        peer.reset();
    };
    servedThroughout("unread-releases", service, binder.get(), stall);
    printFigures("unread-releases", {{"objects_released_to_peer", released.load()}});
}

TEST_F(StalledReaders, DumpsIntoPipesNobodyReadsHoldNoPoolThread) {
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, kPoolThreads);
    ASSERT_NE(binder.get(), nullptr);
    // More than a pipe holds, less than the runtime keeps for its reader:
    // the service's dump ends at once, the reader never takes it.
    const std::string size = std::to_string(256 * 1024);
    std::vector<os::UniqueFd> readEnds;
    std::vector<std::thread> dumps;
    std::vector<binder_status_t> statuses(kPoolThreads, STATUS_OK);
    Counter ended;
    long threadsBefore = 0;
    Stall stall;
    stall.start = [&] {
        const std::optional<ServiceStats> now = stats(service);
        if (!now) return false;
        threadsBefore = now->threads;
        for (uint32_t i = 0; i < kPoolThreads; ++i) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return false;
            readEnds.emplace_back(ends[0]);
            dumps.emplace_back([&, i, write = os::UniqueFd(ends[1])] {
                const char* args[] = {size.c_str()};
                statuses[i] = AIBinder_dump(binder.get(), write.get(), args, 1);
                ended.arrive();
            });
        }
        // Each dump is in the runtime's hands: one drain each.
        return serviceReaches(
                service, [&](const ServiceStats& s) { return s.threads >= threadsBefore + long{kPoolThreads}; },
                kDefaultWait);
    };
    stall.letGo = [&] { return ended.waitFor(static_cast<int>(kPoolThreads), kLetGoBound); };
    stall.end = [&] {
        readEnds.clear();  // frees a dump still waiting, if any
        for (std::thread& dump : dumps) dump.join();
    };
    servedThroughout("unread-dumps", service, binder.get(), stall);
    // Each reader lost its dump, and was told why.
    for (binder_status_t status : statuses) EXPECT_EQ(status, STATUS_TIMED_OUT);
}

// args: dumps, size. Finds the service and reports ready; told to go, asks
// it for that many dumps of `size` bytes at once, each on a thread of its
// own into a pipe nobody reads, and reports "dumped REFUSED ENDED": those
// refused as busy, and those that ran until the reader was given up.
HWSCHED_TEST_ROLE(unread_dumper) {
    const int count = std::stoi(args.at(0));
    const std::string size = args.at(1);
    ndk::SpAIBinder binder = findService();
    if (binder.get() == nullptr) return 2;
    std::vector<os::UniqueFd> readEnds, writeEnds;
    for (int i = 0; i < count; ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return 3;
        readEnds.emplace_back(ends[0]);
        writeEnds.emplace_back(ends[1]);
    }
    hwsched::testing::reportReady();
    if (!hwsched::testing::readCommand()) return 4;
    std::vector<std::thread> dumps;
    std::atomic<int> refused{0}, ended{0};
    for (os::UniqueFd& end : writeEnds) {
        dumps.emplace_back([&, write = std::move(end)] {
            const char* dump_args[] = {size.c_str()};
            const binder_status_t status = AIBinder_dump(binder.get(), write.get(), dump_args, 1);
            refused += status == STATUS_WOULD_BLOCK;
            ended += status == STATUS_TIMED_OUT;
        });
    }
    for (std::thread& dump : dumps) dump.join();
    hwsched::testing::report("dumped " + std::to_string(refused.load()) + " " + std::to_string(ended.load()));
    return 0;
}

TEST_F(StalledReaders, DumpsInFlightAreBoundedPerProcessAndInAll) {
    // Each dump that runs holds a thread of the service until its reader
    // is given up; one process, or many, asking for more than the bounds
    // at once are refused the rest as busy.
    ChildProcess* service = nullptr;
    ndk::SpAIBinder binder = startServiceAndFind(&service, kPoolThreads);
    ASSERT_NE(binder.get(), nullptr);
    struct Case {
        const char* name;
        int processes;
        int dumps_each;
        long bound;  // of dumps in flight at once
    } cases[] = {
            {"dumps-one-process", 1, static_cast<int>(2 * runtime::kMaxDumpsPerProcess),
             long{runtime::kMaxDumpsPerProcess}},
            {"dumps-many-processes", static_cast<int>(runtime::kMaxDumpsInFlight / runtime::kMaxDumpsPerProcess) + 2,
             static_cast<int>(runtime::kMaxDumpsPerProcess), long{runtime::kMaxDumpsInFlight}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ServiceStats> before = settledStats(service);
        ASSERT_TRUE(before);
        // All ask at once: each dump that runs holds its place for
        // kDumpStallTimeout.
        std::vector<ChildProcess*> dumpers;
        for (int i = 0; i < c.processes; ++i) {
            dumpers.push_back(spawnReady("unread_dumper", {std::to_string(c.dumps_each), std::to_string(256 * 1024)}));
            ASSERT_NE(dumpers.back(), nullptr);
        }
        for (ChildProcess* dumper : dumpers) ASSERT_TRUE(dumper->sendLine("go"));
        // The service's threads, looked at until every dumper has reported:
        // one more for each dump in flight.
        long most_threads = before->threads, refused = 0, ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + 2 * runtime::kDumpStallTimeout + kDefaultWait;
        for (ChildProcess* dumper : dumpers) {
            std::optional<std::string> line;
            while (!line && std::chrono::steady_clock::now() < deadline) {
                if (const std::optional<ServiceStats> now = stats(service)) {
                    most_threads = std::max(most_threads, now->threads);
                }
                line = dumper->readLine(std::chrono::milliseconds(50));
            }
            long r = 0, e = 0;
            ASSERT_TRUE(line && std::sscanf(line->c_str(), "dumped %ld %ld", &r, &e) == 2) << (line ? *line : "no report");
            refused += r;
            ended += e;
        }
        for (ChildProcess* dumper : dumpers) EXPECT_TRUE(dumper->waitExit());
        const long asked = long{c.processes} * c.dumps_each;
        EXPECT_EQ(refused + ended, asked) << "every dump refused as busy or given up";
        EXPECT_GT(refused, 0);
        EXPECT_LE(most_threads - before->threads, c.bound);
        ASSERT_TRUE(backAtBaseline(service, *before, 16 * 1024));
        printFigures(c.name, {{"asked", asked}, {"refused", refused}, {"given_up", ended},
                              {"most_extra_threads", most_threads - before->threads}});
    }
}

}  // namespace
}  // namespace hwsched::reliability
