// The bridge with real processes on one machine: a service and an exporter
// on one registry directory, an importer on another, and clients of the
// second calling the service through both over loopback. Certificates are
// made here, at run time, with openssl.
#include "support/child_process.h"
#include "support/registry_dir.h"
#include "tool_process.h"

#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::tools_test {
namespace {

using Args = std::vector<std::string>;

const std::string kDescriptor = "vendor.zelto.hardware.hwsched.ISchedAidlInterface";
const std::string kDefaultInstance = kDescriptor + "/default";
const std::string kObjectsInstance = "hwsched.test.IObjects/default";
// The exporter's address in the network namespaces of the partition test;
// no other network sees it.
const std::string kExporterNetAddress = "10.231.0.1";
const std::string kImporterNetAddress = "10.231.0.2";

// A directory of its own, removed with what it holds.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        pattern += "/hwsched-bridge-XXXXXX";
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir() {
        if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The test's certificates: two CAs, the exporter's certificate (for
// 127.0.0.1 and localhost) and clients "near" (admitted), "stranger" (of
// the same CA, not admitted), "other-ca" (of the second CA) and "expired".
class Certificates {
  public:
    Certificates() {
        const std::string ext = dir_.path() + "/ext";
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,IP:" << kExporterNetAddress
                           << ",DNS:localhost\n";
        ok_ = makeCa("ca") && makeCa("ca2") && make("exporter", "ca", "2", ext) &&
              make("near", "ca", "2") && make("stranger", "ca", "2") &&
              make("other-ca", "ca2", "2") && make("expired", "ca", "-1");
    }
    bool ok() const { return ok_; }
    std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
    // --cert, --key and --ca for `name`, trusting `ca`.
    Args options(const std::string& name, const std::string& ca = "ca") const {
        return {"--cert", file(name + ".crt"), "--key", file(name + ".key"), "--ca",
                file(ca + ".crt")};
    }

  private:
    bool run(const Args& argv) {
        ToolResult result = ToolProcess::startProgram(argv, {}).finish();
        EXPECT_EQ(result.exitCode(), 0) << result.describe();
        return result.exitCode() == 0;
    }
    bool makeCa(const std::string& name) {
        return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key"),
                    "-out", file(name + ".crt"), "-subj", "/CN=" + name, "-days", "2"});
    }
    bool make(const std::string& name, const std::string& ca, const std::string& days,
              const std::string& ext = {}) {
        Args sign = {"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA",
                     file(ca + ".crt"), "-CAkey", file(ca + ".key"), "-CAcreateserial", "-out",
                     file(name + ".crt"), "-days", days};
        if (!ext.empty()) sign.insert(sign.end(), {"-extfile", ext});
        return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".csr"),
                    "-subj", "/CN=" + name}) &&
               run(sign);
    }

    ScratchDir dir_;
    bool ok_ = false;
};

// Two network namespaces of the test's own, joined by a veth pair: the
// exporter's host and the importer's. The destructor removes both, and with
// them the pair and any filter.
class NetworkPair {
  public:
    NetworkPair()
        : exporter_("hwsched-bridge-" + std::to_string(::getpid()) + "-e"),
          importer_("hwsched-bridge-" + std::to_string(::getpid()) + "-i") {
        made_ = ip({"netns", "add", exporter_}) && ip({"netns", "add", importer_}) &&
                ip({"link", "add", "veth-e", "netns", exporter_, "type", "veth", "peer", "name",
                    "veth-i", "netns", importer_}) &&
                ip({"-n", exporter_, "addr", "add", kExporterNetAddress + "/24", "dev", "veth-e"}) &&
                ip({"-n", importer_, "addr", "add", kImporterNetAddress + "/24", "dev", "veth-i"}) &&
                ip({"-n", exporter_, "link", "set", "veth-e", "up"}) &&
                ip({"-n", importer_, "link", "set", "veth-i", "up"}) &&
                ip({"-n", exporter_, "link", "set", "lo", "up"});
    }
    ~NetworkPair() {
        (void)ip({"netns", "delete", exporter_});
        (void)ip({"netns", "delete", importer_});
    }
    bool made() const { return made_; }
    // Runs a program inside either namespace.
    Args inExporter() const { return {"ip", "netns", "exec", exporter_}; }
    Args inImporter() const { return {"ip", "netns", "exec", importer_}; }
    // A packet filter in the exporter's namespace that drops everything in
    // and out: the hosts are cut apart, and neither process learns it from
    // its kernel.
    bool partition() const {
        return run({"ip", "netns", "exec", exporter_, "nft",
                    "add table inet partition; "
                    "add chain inet partition in { type filter hook input priority 0; policy drop; }; "
                    "add chain inet partition out { type filter hook output priority 0; policy drop; }"});
    }
    bool heal() const {
        return run({"ip", "netns", "exec", exporter_, "nft", "delete table inet partition"});
    }

  private:
    static bool run(const Args& argv) {
        return ToolProcess::startProgram(argv, {}).finish().exitCode() == 0;
    }
    static bool ip(Args args) {
        args.insert(args.begin(), "ip");
        return run(args);
    }

    const std::string exporter_;
    const std::string importer_;
    bool made_ = false;
};

class Bridge : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certificates_ = new Certificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(certificates_->ok());
        ASSERT_EQ(::chmod(policy_.path().c_str(), 0700), 0);
        allow("allow " + kDefaultInstance + " client near\n");
    }

    // The service's side and the clients' side.
    EnvChanges far() const {
        return {{"HWSCHED_REGISTRY_DIR", far_.path()}, {"HWSCHED_POLICY_DIR", policy_.path()}};
    }
    EnvChanges near() const { return {{"HWSCHED_REGISTRY_DIR", near_.path()}}; }

    void allow(const std::string& lines) {
        const std::string path = policy_.path() + "/test.bridge";
        std::ofstream(path) << lines;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }

    ToolProcess serve() {
        ToolProcess server = ToolProcess::start({"serve"}, far());
        const std::optional<std::string> line = server.readLine();
        EXPECT_TRUE(line && line->rfind("serving ", 0) == 0) << line.value_or("(no line)");
        return server;
    }

    // `bridge export` of the default instance on a free loopback port,
    // returned once it listens; *address is where.
    ToolProcess exportDefault(std::string* address, const Args& security = {},
                              const std::string& instance = "default",
                              const Args& launcher = {},
                              const std::string& host = "127.0.0.1") {
        Args args = {"bridge", "export", "--listen", host + ":0"};
        const Args tls = security.empty() ? certificates_->options("exporter") : security;
        args.insert(args.end(), tls.begin(), tls.end());
        args.push_back(instance);
        ToolProcess exporter = ToolProcess::start(args, far(), Output::kCaptured, 0, launcher);
        const std::optional<std::string> line = exporter.readLine();
        const std::string prefix = "listening on ";
        EXPECT_TRUE(line && line->rfind(prefix, 0) == 0) << line.value_or("(no line)");
        if (line) *address = line->substr(prefix.size(), line->find(' ', prefix.size()) - prefix.size());
        return exporter;
    }

    Args importArgs(const std::string& address, const Args& security,
                    const std::string& instance = "default") const {
        Args args = {"bridge", "import", "--connect", address};
        args.insert(args.end(), security.begin(), security.end());
        args.push_back(instance);
        return args;
    }

    // `bridge import` of the default instance, returned once its stand-in
    // is registered.
    ToolProcess importDefault(const std::string& address,
                              const std::string& instance = kDefaultInstance) {
        ToolProcess importer = ToolProcess::start(
                importArgs(address, certificates_->options("near"), instance), near());
        expectImported(importer, instance);
        return importer;
    }

    // The importer's next line says that the stand-in is registered.
    static void expectImported(ToolProcess& importer,
                               const std::string& instance = kDefaultInstance) {
        const std::optional<std::string> line = importer.readLine();
        EXPECT_TRUE(line && line->rfind("importing " + instance, 0) == 0)
                << line.value_or("(no line)");
    }

    // A role of this binary with the environment of one side.
    static testing::ChildProcess spawn(const std::string& role, const std::string& instance,
                                       const EnvChanges& side, const Args& more = {}) {
        testing::ChildProcess::Environment env;
        for (const auto& [name, value] : side) env.emplace_back(name, value.value_or(""));
        Args args = {instance};
        args.insert(args.end(), more.begin(), more.end());
        testing::ChildProcess child = testing::ChildProcess::spawn(role, args, env);
        EXPECT_TRUE(child.waitReady()) << role;
        return child;
    }

    // The objects service of bridge_roles.cc on the far side, exported and
    // imported under its own name.
    struct ObjectsBridge {
        testing::ChildProcess service;
        ToolProcess exporter;
        ToolProcess importer;
    };
    ObjectsBridge bridgeObjects(const Args& import_options = {}, const Args& export_options = {}) {
        allow("allow " + kObjectsInstance + " client near\n");
        testing::ChildProcess service = spawn("object_service", kObjectsInstance, far());
        std::string address;
        Args exported = certificates_->options("exporter");
        exported.insert(exported.end(), export_options.begin(), export_options.end());
        ToolProcess exporter = exportDefault(&address, exported, kObjectsInstance);
        Args args = importArgs(address, certificates_->options("near"), kObjectsInstance);
        args.insert(args.end() - 1, import_options.begin(), import_options.end());
        ToolProcess importer = ToolProcess::start(args, near());
        expectImported(importer, kObjectsInstance);
        return {std::move(service), std::move(exporter), std::move(importer)};
    }

    // What object_client checks, each passed: its own object comes back to
    // it as itself; passed twice in one call, the service sees one object;
    // the service calls it back on the thread of the client's call and from
    // a thread of its own.
    static void expectObjectChecksPass(testing::ChildProcess& client) {
        for (const char* check : {"echo ok", "twice ok", "nested ok", "own-thread ok"}) {
            EXPECT_EQ(client.readLine(), check);
        }
    }

    static Certificates* certificates_;
    testing::TempRegistryDir far_;
    testing::TempRegistryDir near_;
    ScratchDir policy_;
};

Certificates* Bridge::certificates_ = nullptr;

TEST_F(Bridge, CallsThroughTheBridgeAnswerExactlyAsTheServiceDoesDirectly) {
    ToolProcess server = serve();
    std::string address;
    ToolProcess exporter = exportDefault(&address);
    ToolProcess importer = importDefault(address);

    // Each call once directly and once through the bridge: the same output,
    // the same exit code. Version and hash come from the service itself; a
    // service-specific exception and a transport status come back whole.
    const std::vector<Args> calls = {
            {"call", "version"},
            {"call", "hash"},
            {"call", "get_sched_data", "summary"},
            {"call", "get_sched_data", "everything"},
            {"call", "--descriptor", kDescriptor, "--code", "16777214", "--reply", "string"},
            {"call", "--descriptor", kDescriptor, "--code", "999"},
    };
    for (const Args& call : calls) {
        const ToolResult direct = runTool(call, far());
        const ToolResult bridged = runTool(call, near());
        EXPECT_EQ(bridged.exitCode(), direct.exitCode()) << bridged.describe();
        EXPECT_EQ(bridged.out, direct.out) << call[1];
        EXPECT_EQ(bridged.err, direct.err) << call[1];
    }
    // A dump would hand the far side a descriptor: refused in words.
    const ToolResult dump = runTool({"dump"}, near());
    EXPECT_EQ(dump.exitCode(), 1);
    EXPECT_NE(dump.err.find("STATUS_FDS_NOT_ALLOWED"), std::string::npos) << dump.describe();
}

TEST_F(Bridge, OneWayCallsArriveInTheOrderSent) {
    ToolProcess server = serve();
    std::string address;
    ToolProcess exporter = exportDefault(&address);
    ToolProcess importer = importDefault(address);

    constexpr int kMessages = 20;
    for (int i = 1; i <= kMessages; ++i) {
        const ToolResult sent =
                runTool({"call", "sched_msg", "1", "m" + std::to_string(i), std::to_string(i)},
                        near());
        ASSERT_EQ(sent.exitCode(), 0) << sent.describe();
    }
    // A two-way call behind them does not wait for them: ask until all are in.
    std::string messages;
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    do {
        messages = runTool({"call", "get_sched_data", "messages"}, far()).out;
    } while (messages.find("\"m" + std::to_string(kMessages) + "\"") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    size_t at = 0;
    for (int i = 1; i <= kMessages; ++i) {
        const size_t next = messages.find("\"m" + std::to_string(i) + "\"", at);
        ASSERT_NE(next, std::string::npos) << "m" << i << " missing or out of order: " << messages;
        at = next;
    }
}

TEST_F(Bridge, ClientsWithoutAnAdmittedCertificateAreRefused) {
    ToolProcess server = serve();
    std::string address;
    ToolProcess exporter = exportDefault(&address);
    struct Case {
        const char* what;
        Args security;
        std::string says;  // in the importer's reason, when the exporter gives one
    };
    const std::vector<Case> cases = {
            {"no certificate", {"--insecure"}, ""},
            {"another CA", certificates_->options("other-ca", "ca"), ""},
            {"expired", certificates_->options("expired"), ""},
            {"a name the policy does not admit", certificates_->options("stranger"),
             "PERMISSION_DENIED: client 'stranger' may not call " + kDefaultInstance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args args = importArgs(address, c.security);
        args.insert(args.end() - 1, {"--attempts", "1"});
        const ToolResult refused = runTool(args, near());
        EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.describe();
        EXPECT_EQ(runTool({"call", "version"}, near()).exitCode(), 1);
    }
}

TEST_F(Bridge, PlainTextIsRefusedAwayFromLoopbackAndTlsNeedsAllThreeFiles) {
    const std::vector<Args> refused = {
            {"bridge", "export", "--insecure", "--listen", "0.0.0.0:0", "default"},
            {"bridge", "import", "--insecure", "--connect", "192.0.2.1:9", "default"},
            {"bridge", "export", "--listen", "127.0.0.1:0", "--cert", "x.crt", "default"},
            {"bridge", "import", "--connect", "no-port", "--insecure", "default"},
    };
    for (const Args& args : refused) {
        const ToolResult result = runTool(args, far());
        EXPECT_EQ(result.exitCode(), 2) << result.describe();
    }
    const ToolResult away = runTool(refused.front(), far());
    EXPECT_NE(away.err.find("plain text is taken only on a loopback address"), std::string::npos)
            << away.describe();
}

TEST_F(Bridge, PlainTextOnLoopbackCarriesCalls) {
    ToolProcess server = serve();
    std::string address;
    ToolProcess exporter = exportDefault(&address, {"--insecure"});
    ToolProcess importer = ToolProcess::start(importArgs(address, {"--insecure"}), near());
    expectImported(importer);
    const ToolResult version = runTool({"call", "version"}, near());
    EXPECT_EQ(version.exitCode(), 0) << version.describe();
    EXPECT_EQ(version.out, "1\n");
}

TEST_F(Bridge, AFarServiceThatDiesTakesItsStandInAndANewOneComesBackWithIt) {
    std::optional<ToolProcess> server(serve());
    std::string address;
    ToolProcess exporter = exportDefault(&address);
    ToolProcess importer = importDefault(address);
    const ToolResult before = runTool({"list", "--json"}, near());
    ASSERT_EQ(before.exitCode(), 0) << before.describe();

    // The stand-in's process goes with the far service.
    (void)server->finish(SIGKILL);
    server.reset();
    ToolResult gone;
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    do {
        gone = runTool({"call", "version"}, near());
    } while (gone.exitCode() == 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(gone.exitCode(), 1) << gone.describe();

    // Back with the service: a new stand-in, in a new process.
    server.emplace(serve());
    expectImported(importer);
    const ToolResult after = runTool({"call", "version"}, near());
    EXPECT_EQ(after.exitCode(), 0) << after.describe();
    EXPECT_NE(runTool({"list", "--json"}, near()).out, before.out);
}

TEST_F(Bridge, AClientsDeathRecipientFiresOnceWhenTheFarServiceDies) {
    std::optional<ToolProcess> server(serve());
    std::string address;
    ToolProcess exporter = exportDefault(&address);
    ToolProcess importer = importDefault(address);
    testing::ChildProcess watcher = spawn("death_watcher", kDefaultInstance, near());

    (void)server->finish(SIGKILL);
    EXPECT_EQ(watcher.readLine(), "died");
    // The link comes back with the service; the old stand-in stays dead.
    server.emplace(serve());
    expectImported(importer);
    ASSERT_TRUE(watcher.sendLine("count"));
    EXPECT_EQ(watcher.readLine(), "count 1");
}

TEST_F(Bridge, ACallInFlightEndsWhenTheFarSideDiesOrItsDeadlinePasses) {
    enum class End { kServiceDies, kExporterDies, kDeadlinePasses };
    struct Case {
        const char* what;
        End end;
        const char* call;  // hold_client's kind of call
        binder_status_t status;
    };
    const Case cases[] = {
            {"the service dies", End::kServiceDies, "hold", STATUS_DEAD_OBJECT},
            {"the exporter dies", End::kExporterDies, "hold", STATUS_DEAD_OBJECT},
            {"the far side does not answer in time", End::kDeadlinePasses, "hold",
             STATUS_TIMED_OUT},
            // Calls back keep coming on the call, none of them its answer:
            // the deadline bounds the whole call, not each wait.
            {"the far side calls back but never answers", End::kDeadlinePasses, "chatter",
             STATUS_TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectsBridge bridge = bridgeObjects(
                c.end == End::kDeadlinePasses ? Args{"--call-timeout", "1s"} : Args{});
        testing::ChildProcess client = spawn("hold_client", kObjectsInstance, near(), {c.call});
        ASSERT_EQ(bridge.service.readLine(), "held");
        if (c.end == End::kServiceDies) {
            ASSERT_TRUE(bridge.service.kill());
        } else if (c.end == End::kExporterDies) {
            (void)bridge.exporter.finish(SIGKILL);
        }
        EXPECT_EQ(client.readLine(), "status " + std::to_string(c.status));
    }
}

TEST_F(Bridge, AClientThatStopsReadingItsLargeReplyHoldsUpNoOtherClient) {
    ObjectsBridge bridge = bridgeObjects();
    testing::ChildProcess stalled = spawn("hold_client", kObjectsInstance, near(), {"large"});
    ASSERT_EQ(bridge.service.readLine(), "held");
    ASSERT_TRUE(stalled.stop());
    ASSERT_TRUE(bridge.service.sendLine("answer"));
    // The megabyte goes towards a client that reads nothing; others go on.
    testing::ChildProcess other = spawn("object_client", kObjectsInstance, near());
    expectObjectChecksPass(other);
    ASSERT_EQ(::kill(stalled.pid(), SIGCONT), 0);
    EXPECT_EQ(stalled.readLine(), "status 0 size " + std::to_string((1 << 20) - 8192));
}

TEST_F(Bridge, CallsPastTheExportersLimitInFlightAreRefusedAndTheLimitFreesWithThem) {
    // The importer would carry more; the exporter takes one call at a time.
    ObjectsBridge bridge = bridgeObjects({}, {"--max-calls", "1"});
    testing::ChildProcess first = spawn("hold_client", kObjectsInstance, near(), {"large"});
    ASSERT_EQ(bridge.service.readLine(), "held");
    testing::ChildProcess refused = spawn("hold_client", kObjectsInstance, near());
    EXPECT_EQ(refused.readLine(), "status " + std::to_string(STATUS_WOULD_BLOCK));

    // Once the first is answered its place is free, although the thread
    // that carried it keeps its stream open.
    ASSERT_TRUE(bridge.service.sendLine("answer"));
    EXPECT_EQ(first.readLine(), "status 0 size " + std::to_string((1 << 20) - 8192));
    testing::ChildProcess next = spawn("object_client", kObjectsInstance, near());
    expectObjectChecksPass(next);
}

TEST_F(Bridge, AFarSideThatStopsAnsweringIsTakenForGoneWithinTheKeepaliveBound) {
    ToolProcess server = serve();
    std::string address;
    ToolProcess exporter = exportDefault(&address);
    Args args = importArgs(address, certificates_->options("near"));
    args.insert(args.end() - 1, {"--keepalive", "1s"});
    ToolProcess importer = ToolProcess::start(args, near());
    expectImported(importer);
    testing::ChildProcess watcher = spawn("death_watcher", kDefaultInstance, near());

    // A stopped exporter answers no ping, as one behind a partition.
    ASSERT_TRUE(exporter.stop());
    EXPECT_EQ(watcher.readLine(), "died");
    EXPECT_EQ(runTool({"call", "version"}, near()).exitCode(), 1);
    ASSERT_TRUE(exporter.resume());
}

TEST_F(Bridge, APartitionKillsTheStandInWithinTheKeepaliveBoundAndHealingBringsItBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NetworkPair hosts;
    if (!hosts.made()) GTEST_SKIP() << "no network namespaces here (ip netns)";
    ToolProcess server = serve();
    std::string address;
    ToolProcess exporter =
            exportDefault(&address, {}, "default", hosts.inExporter(), kExporterNetAddress);
    Args args = importArgs(address, certificates_->options("near"));
    args.insert(args.end() - 1, {"--keepalive", "1s"});
    ToolProcess importer =
            ToolProcess::start(args, near(), Output::kCaptured, 0, hosts.inImporter());
    expectImported(importer);
    testing::ChildProcess watcher = spawn("death_watcher", kDefaultInstance, near());

    ASSERT_TRUE(hosts.partition());
    EXPECT_EQ(watcher.readLine(), "died");
    const ToolResult cut = runTool({"call", "version"}, near());
    EXPECT_EQ(cut.exitCode(), 1) << cut.describe();
    ASSERT_TRUE(hosts.heal());
    expectImported(importer);
    const ToolResult healed = runTool({"call", "version"}, near());
    EXPECT_EQ(healed.exitCode(), 0) << healed.describe();
}

TEST_F(Bridge, ObjectsCrossBothWaysKeepTheirIdentityAndAreCalledBack) {
    ObjectsBridge bridge = bridgeObjects();
    testing::ChildProcess client = spawn("object_client", kObjectsInstance, near());
    expectObjectChecksPass(client);
    EXPECT_EQ(client.waitExit(), 0);
}

}  // namespace
}  // namespace hwsched::tools_test
