// What a process's runtime says about itself, asked from another process:
// the stats report against a known sequence of calls, the monitor's lines
// and its refusals, a watcher that does not read under a flood of calls, and
// a process of another user, which gets neither.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <hwsched/binder_diagnostics.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "echo_service.h"
#include "os/unix_socket.h"
#include "registry/registry.h"
#include "runtime/limits.h"
#include "runtime/stats.h"
#include "support/multiprocess.h"
#include "transport/shm/offer.h"
#include "wire/wire.h"

namespace hwsched::runtime::testing {
namespace {

using hwsched::testing::ChildProcess;
using hwsched::testing::kDefaultWait;
using hwsched::testing::MultiProcessTest;
using json = nlohmann::json;

constexpr transaction_code_t kUnknownCode = 900;
constexpr uid_t kNobody = 65534;
constexpr int32_t kTimeoutMs = 10000;

// Serves one echo object with a pool until the parent goes.
HWSCHED_TEST_ROLE(diagnosed_service) {
    ndk::SpAIBinder echo = makeEcho();
    if (AServiceManager_addService(echo.get(), kEchoInstance) != EX_NONE) return 2;
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    while (hwsched::testing::readCommand()) {
    }
    return 0;
}

// The status of the hello reply that a diagnostics hello in `role` gets at
// the socket `path`, or the failure to get one.
binder_status_t askAt(const std::string& path, wire::ConnectionRole role) {
    os::Result<os::UniqueFd> socket = os::connectUnix(path);
    if (!socket.ok()) return socket.status();
    std::vector<uint8_t> hello;
    wire::buildHello(&hello, role, 0, {});
    iovec iov{hello.data(), hello.size()};
    if (const binder_status_t sent = os::sendMessage(socket->get(), &iov, 1); sent != STATUS_OK) {
        return sent;
    }
    std::vector<uint8_t> reply;
    uint8_t chunk[256];
    wire::FrameHeader header{};
    size_t frame_size = 0;
    while (reply.size() < wire::kFrameHeaderSize ||
           wire::decodeFrameHeader(reply.data(), reply.size(), &header, &frame_size) ==
                   wire::DecodeResult::kNeedMore) {
        if (!hwsched::testing::waitReadable(socket->get())) return STATUS_TIMED_OUT;
        const ssize_t got = ::recv(socket->get(), chunk, sizeof(chunk), 0);
        if (got <= 0) return STATUS_DEAD_OBJECT;
        reply.insert(reply.end(), chunk, chunk + got);
    }
    wire::Message message;
    if (!wire::decodeMessage(reply.data(), frame_size, &message)) return STATUS_BAD_VALUE;
    return message.status;
}

// Run as another user. args: the service's socket. Reports what a stats and
// a monitor hello got.
HWSCHED_TEST_ROLE(diagnostics_intruder) {
    hwsched::testing::reportReady();
    hwsched::testing::report(
            "uid=" + std::to_string(::geteuid()) +
            " stats=" + std::to_string(askAt(args.at(0), wire::ConnectionRole::kStats)) +
            " monitor=" + std::to_string(askAt(args.at(0), wire::ConnectionRole::kMonitor)));
    return 0;
}

// Reads a watcher's lines, each wait bounded.
class Watch {
  public:
    explicit Watch(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }

    // The next line as JSON, or nothing when none comes within the bound.
    std::optional<json> next() {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                json line = json::parse(pending_.substr(0, end), nullptr, false);
                pending_.erase(0, end + 1);
                return line;
            }
            if (!hwsched::testing::waitReadable(fd_.get())) return std::nullopt;
            char chunk[65536];
            const ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
            if (got <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    os::UniqueFd fd_;
    std::string pending_;
};

class Diagnostics : public MultiProcessTest {
  protected:
    // The monitor is on by default; `monitored` false turns it off as a
    // process's environment does.
    ndk::SpAIBinder startService(bool monitored) {
        ChildProcess::Environment env;
        if (!monitored) env.emplace_back("HWSCHED_MONITOR", "0");
        service_ = spawnReady("diagnosed_service", {}, env);
        if (service_ == nullptr) return nullptr;
        return ndk::SpAIBinder(AServiceManager_checkService(kEchoInstance));
    }

    json stats(const char* instance = kEchoInstance, pid_t pid = 0) {
        char* text = nullptr;
        const binder_status_t status = AHwschedStats_query(instance, pid, kTimeoutMs, &text);
        EXPECT_EQ(status, STATUS_OK);
        if (status != STATUS_OK) return json();
        json report = json::parse(text, nullptr, false);
        AHwschedStats_free(text);
        EXPECT_TRUE(report.is_object());
        return report;
    }

    // Asks again until `ready` holds (what the service counts once a
    // transaction has returned may lag the caller by an instant), within the
    // bound.
    json statsWhen(const std::function<bool(const json&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
        json report;
        do {
            report = stats();
            if (report.is_object() && ready(report)) return report;
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the report never became ready: " << report.dump();
        return report;
    }

    std::optional<Watch> watch(binder_status_t* status) {
        int fd = -1;
        *status = AHwschedMonitor_open(kEchoInstance, 0, kTimeoutMs, &fd);
        if (*status != STATUS_OK) return std::nullopt;
        return Watch(fd);
    }

    ChildProcess* service_ = nullptr;
};

binder_status_t record(AIBinder* echo, int32_t sequence) {
    ndk::ScopedAParcel reply;
    return call(
            echo, kRecord,
            [&](AParcel* in) {
                binder_status_t status = AParcel_writeInt32(in, 1);
                return status == STATUS_OK ? AParcel_writeInt32(in, sequence) : status;
            },
            &reply, FLAG_ONEWAY);
}

// The transactions a latency histogram of the report counts.
uint64_t counted(const json& latency) {
    uint64_t sum = 0;
    for (const json& bucket : latency) sum += bucket["count"].get<uint64_t>();
    return sum;
}

TEST_F(Diagnostics, StatsCountAKnownSequenceOfCallsByCodeStatusAndDirection) {
    ndk::SpAIBinder echo = startService(false);
    ASSERT_NE(echo.get(), nullptr);
    binder_status_t status = STATUS_OK;
    for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(callEcho(echo.get(), i, &status), i + 1);
    for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(record(echo.get(), i), STATUS_OK);
    ndk::ScopedAParcel reply;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(
                          echo.get(), kUnknownCode, [](AParcel*) { return STATUS_OK; }, &reply),
                  STATUS_UNKNOWN_TRANSACTION);
    }
    // The service keeps our object and calls it once: a call out of it.
    ndk::SpAIBinder ours = makeEcho();
    ASSERT_EQ(
            call(
                    echo.get(), kHold,
                    [&](AParcel* in) { return AParcel_writeStrongBinder(in, ours.get()); }, &reply),
            STATUS_OK);
    ASSERT_EQ(call(
                      echo.get(), kCallHeld, [](AParcel* in) { return AParcel_writeInt32(in, 41); },
                      &reply),
              STATUS_OK);

    const json report = statsWhen([](const json& r) {
        if (r["transactions"]["in"]["total"] != 12) return false;
        // A one-way is counted as it runs and leaves its queue just after.
        const json& peers = r["peers"];
        return std::all_of(peers.begin(), peers.end(),
                           [](const json& peer) { return peer["oneway_queued"] == 0; });
    });
    EXPECT_EQ(report["pid"], service_->pid());
    EXPECT_EQ(report["uid"], ::geteuid());
    EXPECT_EQ(report["pool_started"], true);

    const json& in = report["transactions"]["in"];
    EXPECT_EQ(in["by_code"], (json{{std::to_string(kEcho), 5},
                                   {std::to_string(kRecord), 3},
                                   {std::to_string(kUnknownCode), 2},
                                   {std::to_string(kHold), 1},
                                   {std::to_string(kCallHeld), 1}}));
    EXPECT_EQ(in["oneway"], 3);
    EXPECT_EQ(in["other_codes"], 0);
    EXPECT_EQ(in["failures"], (json{{std::to_string(STATUS_UNKNOWN_TRANSACTION), 2}}));
    // Each pool thread times its first call and one in latency_sampled_one_in
    // after it: at least one of the twelve, and never more than came.
    EXPECT_GE(counted(in["latency"]), 1u) << in["latency"];
    EXPECT_LE(counted(in["latency"]), 12u) << in["latency"];
    EXPECT_EQ(in["latency_sampled_one_in"], kLatencySampleEvery);
    const json& out = report["transactions"]["out"];
    EXPECT_EQ(out["by_code"], (json{{std::to_string(kEcho), 1}}));
    EXPECT_EQ(out["failures"], json::object());
    EXPECT_EQ(counted(out["latency"]), 1u) << "the first call out of a thread is timed";

    // We are its one peer, with a control connection and a call connection.
    ASSERT_EQ(report["peers"].size(), 1u) << report["peers"];
    const json& peer = report["peers"][0];
    EXPECT_EQ(peer["pid"], ::getpid());
    EXPECT_EQ(peer["uid"], ::geteuid());
    // Each names what carries it: shared memory where both processes take
    // it (the default), else the socket.
    const bool shared = transport::shm::sharedTransportEnabled();
    size_t controls = 0, calls = 0, on_shared_memory = 0;
    for (const json& connection : peer["connections"]) {
        EXPECT_TRUE(connection["transport"] == "socket" ||
                    (shared && connection["transport"] == "shared memory"))
                << connection;
        controls += connection["role"] == "control";
        calls += connection["role"] == "call";
        on_shared_memory += connection["transport"] == "shared memory";
    }
    EXPECT_GE(controls, 1u) << peer;
    EXPECT_GE(calls, 1u) << peer;
    EXPECT_EQ(on_shared_memory > 0, shared) << peer;
    EXPECT_EQ(peer["oneway_queued"], 0);

    // It gave us its echo object and holds ours.
    const json& given = report["references"]["given"];
    ASSERT_EQ(given.size(), 1u) << given;
    EXPECT_EQ(given[0]["descriptor"], "hwsched.test.IEcho");
    ASSERT_EQ(given[0]["holders"].size(), 1u);
    EXPECT_EQ(given[0]["holders"][0]["peer_pid"], ::getpid());
    const json& held = report["references"]["held"];
    ASSERT_EQ(held.size(), 1u) << held;
    EXPECT_EQ(held[0]["peer_pid"], ::getpid());
    EXPECT_EQ(held[0]["descriptor"], "hwsched.test.IEcho");
    EXPECT_EQ(report["monitor"]["enabled"], false);

    // The same process by its pid; a pid that serves nothing is not found.
    EXPECT_EQ(stats(nullptr, service_->pid())["nonce"], report["nonce"]);
    char* text = nullptr;
    EXPECT_EQ(AHwschedStats_query(nullptr, ::getpid(), kTimeoutMs, &text), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AHwschedStats_query("hwsched.test.INothing/default", 0, kTimeoutMs, &text),
              STATUS_NAME_NOT_FOUND);
}

TEST_F(Diagnostics, MonitorShowsEachTransactionWithItsCallerSizesAndStatus) {
    ndk::SpAIBinder echo = startService(true);
    ASSERT_NE(echo.get(), nullptr);
    binder_status_t status = STATUS_OK;
    std::optional<Watch> watch = this->watch(&status);
    ASSERT_EQ(status, STATUS_OK);

    std::string text = "twelve bytes";
    ASSERT_EQ(callEcho(echo.get(), 7, &status, &text), 8);
    ASSERT_EQ(record(echo.get(), 1), STATUS_OK);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(
                      echo.get(), kUnknownCode, [](AParcel*) { return STATUS_OK; }, &reply),
              STATUS_UNKNOWN_TRANSACTION);

    struct Expected {
        transaction_code_t code;
        bool oneway;
        bool sends;    // a request with data
        bool replies;  // a reply with data
        binder_status_t status;
    };
    const Expected expected[] = {{kEcho, false, true, true, STATUS_OK},
                                 {kRecord, true, true, false, STATUS_OK},
                                 {kUnknownCode, false, false, false, STATUS_UNKNOWN_TRANSACTION}};
    // A one-way runs apart from the calls, so its event may come in any place.
    std::map<uint32_t, json> events;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const std::optional<json> line = watch->next();
        ASSERT_TRUE(line && line->is_object()) << "event " << i;
        events[(*line)["code"].get<uint32_t>()] = *line;
    }
    for (const Expected& want : expected) {
        const auto event = events.find(want.code);
        ASSERT_NE(event, events.end()) << "no event for code " << want.code;
        SCOPED_TRACE(event->second.dump());
        EXPECT_EQ(event->second["direction"], "in");
        EXPECT_EQ(event->second["caller_uid"], ::geteuid());
        EXPECT_EQ(event->second["caller_pid"], ::getpid());
        EXPECT_EQ(event->second["peer_pid"], ::getpid());
        EXPECT_EQ(event->second["descriptor"], "hwsched.test.IEcho");
        EXPECT_EQ(event->second["code"], want.code);
        EXPECT_EQ((event->second["flags"].get<uint32_t>() & FLAG_ONEWAY) != 0, want.oneway);
        EXPECT_EQ(event->second["request_size"].get<uint32_t>() > 0, want.sends);
        EXPECT_EQ(event->second["reply_size"].get<uint32_t>() > 0, want.replies);
        EXPECT_EQ(event->second["status"], want.status);
        EXPECT_GT(event->second["time_ns"].get<int64_t>(), 0);
        EXPECT_GT(event->second["duration_ns"].get<uint64_t>(), 0u);
    }
    EXPECT_EQ(stats()["monitor"]["watchers"], 1);
    // Closing the connection ends the watch.
    watch.reset();
    statsWhen([](const json& r) { return r["monitor"]["watchers"] == 0; });
}

TEST_F(Diagnostics, MonitorRefusesWhereItIsOffAndPastItsWatchers) {
    ASSERT_NE(startService(false).get(), nullptr);
    binder_status_t status = STATUS_OK;
    EXPECT_FALSE(watch(&status));
    EXPECT_EQ(status, STATUS_INVALID_OPERATION);
    service_->kill();
    ASSERT_TRUE(service_->waitExit());

    ASSERT_NE(startService(true).get(), nullptr);
    std::vector<Watch> watches;
    for (uint32_t i = 0; i < kMaxMonitorWatchers; ++i) {
        std::optional<Watch> opened = watch(&status);
        ASSERT_EQ(status, STATUS_OK) << "watcher " << i;
        watches.push_back(std::move(*opened));
    }
    EXPECT_FALSE(watch(&status));
    EXPECT_EQ(status, STATUS_WOULD_BLOCK);
    EXPECT_EQ(stats()["monitor"]["watchers"], kMaxMonitorWatchers);
}

TEST_F(Diagnostics, WatcherThatDoesNotReadLosesCountedEventsAndNeverStallsTheService) {
    ndk::SpAIBinder echo = startService(true);
    ASSERT_NE(echo.get(), nullptr);
    // Enough calls to fill the watcher's ring and its socket several times.
    constexpr int kCalls = 6000;
    auto flood = [&](int calls) {
        const auto start = std::chrono::steady_clock::now();
        binder_status_t status = STATUS_OK;
        for (int32_t i = 0; i < calls; ++i) {
            if (callEcho(echo.get(), i, &status) != i + 1) {
                ADD_FAILURE() << "call " << i << " failed: " << status;
                break;
            }
        }
        return calls /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    (void)flood(kCalls / 4);  // connections made and warm, so that the two floods compare
    const double alone = flood(kCalls);
    binder_status_t status = STATUS_OK;
    std::optional<Watch> watch = this->watch(&status);
    ASSERT_EQ(status, STATUS_OK);
    const double watched = flood(kCalls);
    std::printf(
            "[figures] monitor-flood: calls/s without a watcher %.0f, with one that does not "
            "read %.0f (%d calls each)\n",
            alone, watched, kCalls);

    const json report = stats();
    EXPECT_GT(report["monitor"]["dropped"].get<uint64_t>(), 0u) << report["monitor"];
    // Everything is accounted for: each call of the second flood reaches the
    // watcher as an event or in a count of dropped ones.
    uint64_t events = 0, dropped = 0;
    while (events + dropped < kCalls) {
        const std::optional<json> line = watch->next();
        ASSERT_TRUE(line) << events << " events and " << dropped << " dropped so far";
        ASSERT_TRUE(line->is_object());
        if (line->contains("dropped")) {
            dropped += (*line)["dropped"].get<uint64_t>();
        } else {
            ++events;
        }
    }
    EXPECT_EQ(events + dropped, static_cast<uint64_t>(kCalls));
    EXPECT_GT(dropped, 0u);
    EXPECT_GE(events, kMonitorRingEvents);
}

TEST_F(Diagnostics, ProcessOfAnotherUserGetsNeitherStatsNorMonitor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    ASSERT_NE(startService(true).get(), nullptr);
    os::Result<registry::Registry> registry = registry::Registry::open();
    ASSERT_TRUE(registry.ok());
    os::Result<registry::ServiceEntry> entry = registry->find(kEchoInstance);
    ASSERT_TRUE(entry.ok());
    const std::string socket = registryDir() + "/" + entry->socketName;
    // Opened up on purpose, so that only the runtime's own check stands in
    // the intruder's way.
    ASSERT_EQ(::chmod(registryDir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

    ChildProcess& intruder = spawn("diagnostics_intruder", {socket}, {},
                                   {"setpriv", "--reuid=" + std::to_string(kNobody),
                                    "--regid=" + std::to_string(kNobody), "--clear-groups", "--"});
    const bool ran = intruder.started() && intruder.waitReady();
    std::optional<std::string> outcome = ran ? intruder.readLine() : std::nullopt;
    ASSERT_EQ(::chmod(registryDir().c_str(), 0700), 0);
    if (!ran) GTEST_SKIP() << "cannot run the test binary as uid " << kNobody;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "uid=" + std::to_string(kNobody) +
                                " stats=" + std::to_string(STATUS_PERMISSION_DENIED) +
                                " monitor=" + std::to_string(STATUS_PERMISSION_DENIED));
    // Nothing of it stays: no peer but us, no watcher.
    const json report = stats();
    for (const json& peer : report["peers"]) EXPECT_EQ(peer["pid"], ::getpid()) << peer;
    EXPECT_EQ(report["monitor"]["watchers"], 0);
}

}  // namespace
}  // namespace hwsched::runtime::testing
