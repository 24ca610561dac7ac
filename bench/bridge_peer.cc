// Our interface through the bridge (`hwsched bridge export|import` on
// loopback, plain text): the same echo service in a process of its own
// registry, and a client of the stand-in that the importer registers in the
// run's registry. Its round trip stands beside the direct gRPC peer's.
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ours_service.h"
#include "peer.h"
#include "support/registry_dir.h"
#include "support/role.h"
#include "support/wait.h"

extern char** environ;

namespace hwsched::bench {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

namespace {

// A `hwsched` child with `registry` as its registry directory, its standard
// output on a pipe; it dies with this process.
struct Tool {
    pid_t pid = -1;
    int out = -1;
};

Tool startTool(const std::vector<std::string>& args, const std::string& registry) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> env_text = {"HWSCHED_REGISTRY_DIR=" + registry};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("HWSCHED_REGISTRY_DIR=", 0) != 0) env_text.push_back(*entry);
    }
    std::vector<char*> argv, envp;
    std::string tool = HWSCHED_TOOL_PATH;
    argv.push_back(tool.data());
    std::vector<std::string> words = args;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// The tool's first line of output, within the peer timeout.
std::optional<std::string> firstLine(const Tool& tool) {
    std::string line;
    char c = 0;
    while (testing::waitReadable(tool.out) && ::read(tool.out, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

}  // namespace

// INSTANCE THREADS: serves the echo service on a registry of its own,
// exports it on a free loopback port and imports it as INSTANCE into the
// run's registry; ready once the stand-in is registered.
HWSCHED_TEST_ROLE(bridge_server) {
    if (args.size() != 2) return 2;
    const char* run_registry = std::getenv(testing::kRegistryDirVariable);
    if (run_registry == nullptr) return 2;
    const std::string near = run_registry;
    auto far = std::make_unique<testing::TempRegistryDir>();
    ::setenv(testing::kRegistryDirVariable, far->path().c_str(), 1);
    const std::string far_instance = std::string(ISchedAidlInterface::descriptor) + "/bench-far";
    auto service = ndk::SharedRefBase::make<EchoSched>();
    if (AServiceManager_addService(service->asBinder().get(), far_instance.c_str()) != EX_NONE) {
        return 1;
    }
    const int threads = std::max(std::atoi(args[1].c_str()), 1);
    ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(threads));
    ABinderProcess_startThreadPool();

    Tool exporter = startTool({"bridge", "export", "--insecure", "--listen", "127.0.0.1:0",
                               far_instance},
                              far->path());
    const std::optional<std::string> listening = firstLine(exporter);
    const std::string prefix = "listening on ";
    if (!listening || listening->rfind(prefix, 0) != 0) {
        std::fprintf(stderr, "bench: the bridge's exporter did not start\n");
        return 1;
    }
    const std::string address =
            listening->substr(prefix.size(), listening->find(' ', prefix.size()) - prefix.size());
    Tool importer = startTool({"bridge", "import", "--insecure", "--connect", address,
                               far_instance + "=" + args[0]},
                              near);
    const std::optional<std::string> imported = firstLine(importer);
    if (!imported || imported->rfind("importing ", 0) != 0) {
        std::fprintf(stderr, "bench: the bridge's importer did not start\n");
        return 1;
    }
    testing::reportReady();
    while (testing::readCommand()) {
    }
    for (pid_t pid : {importer.pid, exporter.pid}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    far.reset();
    std::fflush(stdout);
    std::_Exit(0);
}

namespace {

const PeerRegistration peer(Peer{
        "bridge",
        "bridge_server",
        [](const std::string& tag) {
            return std::string(ISchedAidlInterface::descriptor) + "/bench-bridge-" + tag;
        },
        // The stand-in is called as any local service is.
        ConnectOurs,
        {32, 65536},
        true,
        kRoundTripGroup,
        nullptr,
});

}  // namespace
}  // namespace hwsched::bench
