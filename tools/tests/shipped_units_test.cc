// The package's units as the service manager runs them, read from
// debian/units/ when the test runs: root makes the instance's listening
// socket where hwsched@.socket says, with its modes; the first call waits
// in it; the service starts as hwsched@.service says (ExecStartPre as root,
// ExecStart as User= and Group= with Environment=, the socket handed over
// as descriptor 3 with LISTEN_FDS and LISTEN_PID) and answers it; another
// user is refused until a grant lets it call. The same for the service
// started without the socket. Nothing of the machine's own registry or
// policy is touched: both are redirected into a temporary directory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/unique_fd.h"
#include "tool_process.h"

namespace hwsched::tools_test {
namespace {

using Args = std::vector<std::string>;

const std::string kInstance = "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default";
constexpr const char* kShortName = "default";  // %i
constexpr const char* kCaller = "hwsched-tno";  // another user, as the system-tool tests make it
const std::string kUnitDir = HWSCHED_UNIT_DIR;

// A unit file's settings, each key with its values in order ([Section]
// headers, comments and blank lines left out).
using Unit = std::multimap<std::string, std::string>;

Unit readUnit(const std::string& name) {
    Unit unit;
    std::ifstream file(kUnitDir + "/" + name);
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        const size_t equals = line.find('=');
        if (equals != std::string::npos) unit.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return unit;
}

std::string setting(const Unit& unit, const std::string& key) {
    const auto found = unit.find(key);
    return found == unit.end() ? std::string() : found->second;
}

std::string withInstance(std::string text) {
    for (size_t at; (at = text.find("%i")) != std::string::npos;) text.replace(at, 2, kShortName);
    return text;
}

// A command line of the unit: run as root ('+'), and the tool's arguments
// (the unit runs the installed tool; the test runs the one it built).
struct Command {
    bool as_root = false;
    Args tool_args;
};

std::optional<Command> commandOf(std::string line) {
    Command command;
    if (!line.empty() && line[0] == '+') {
        command.as_root = true;
        line.erase(0, 1);
    }
    std::istringstream words(withInstance(line));
    std::string program;
    words >> program;
    if (program != "/usr/bin/hwsched") return std::nullopt;
    for (std::string word; words >> word;) command.tool_args.push_back(word);
    return command;
}

bool ensureUser(const std::string& name) {
    if (::getpwnam(name.c_str()) != nullptr) return true;
    const std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 || ::getpwnam(name.c_str()) != nullptr;
}

Args asUser(const std::string& user, const std::string& group) {
    return {"setpriv", "--reuid=" + user, "--regid=" + group, "--init-groups", "--"};
}

class ShippedUnits : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a service manager's work is root's: accounts, sockets, the registry";
        socket_unit_ = readUnit("hwsched@.socket");
        service_unit_ = readUnit("hwsched@.service");
        ASSERT_FALSE(setting(socket_unit_, "ListenStream").empty()) << "no hwsched@.socket in " << kUnitDir;
        ASSERT_FALSE(setting(service_unit_, "ExecStart").empty()) << "no hwsched@.service in " << kUnitDir;
        user_ = setting(service_unit_, "User");
        group_ = setting(service_unit_, "Group");
        if (!ensureUser(user_) || !ensureUser(kCaller)) GTEST_SKIP() << "cannot make the accounts";
        char pattern[] = "/tmp/hwsched-units-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/etc").c_str(), 0755), 0);
        // What the service manager gives the service: the unit's
        // environment, and here the registry and the policy redirected.
        for (auto [it, end] = service_unit_.equal_range("Environment"); it != end; ++it) {
            const size_t equals = it->second.find('=');
            env_[it->second.substr(0, equals)] = it->second.substr(equals + 1);
        }
        env_["HWSCHED_SYSTEM_REGISTRY_DIR"] = root_ + "/run";
        env_["HWSCHED_POLICY_DIR"] = root_ + "/etc";
    }
    void TearDown() override {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // The unit's path under the redirected /run/hwsched.
    std::string redirected(const std::string& path) const {
        const std::string run = "/run/hwsched/";
        return path.rfind(run, 0) == 0 ? root_ + "/run/" + path.substr(run.size()) : std::string();
    }

    // What the socket unit makes: its directory and socket, with their
    // modes, listening; invalid (and a failure noted) when it cannot.
    os::UniqueFd makeSocket() {
        const std::string path = redirected(withInstance(setting(socket_unit_, "ListenStream")));
        EXPECT_FALSE(path.empty()) << "the socket is not under /run/hwsched";
        const mode_t directory_mode = static_cast<mode_t>(std::stoul(setting(socket_unit_, "DirectoryMode"), nullptr, 8));
        const mode_t socket_mode = static_cast<mode_t>(std::stoul(setting(socket_unit_, "SocketMode"), nullptr, 8));
        if (path.empty() || ::mkdir((root_ + "/run").c_str(), directory_mode) != 0 ||
            ::chmod((root_ + "/run").c_str(), directory_mode) != 0) {
            ADD_FAILURE() << "cannot make " << root_ << "/run";
            return {};
        }
        os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!listener.valid() || path.size() >= sizeof(address.sun_path)) {
            ADD_FAILURE() << "cannot make a socket at " << path;
            return {};
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::chmod(path.c_str(), socket_mode) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
            ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
            return {};
        }
        return listener;
    }

    // ExecStartPre, as root where it says so.
    void startPre() {
        for (auto [it, end] = service_unit_.equal_range("ExecStartPre"); it != end; ++it) {
            const std::optional<Command> pre = commandOf(it->second);
            ASSERT_TRUE(pre) << "ExecStartPre runs another program: " << it->second;
            const ToolResult ran =
                    runTool(pre->tool_args, env_, testing::kDefaultWait, Output::kCaptured,
                            pre->as_root ? Args{} : asUser(user_, group_));
            ASSERT_EQ(ran.exitCode(), 0) << it->second << "\n" << ran.describe();
        }
    }

    // ExecStart, as User= and Group=, handed `listener` (when valid) as
    // descriptor 3, as the service manager hands it: LISTEN_FDS=1,
    // LISTEN_PID the service's own pid, LISTEN_FDNAMES the socket unit's name.
    ToolProcess start(int listener) {
        const std::optional<Command> command = commandOf(setting(service_unit_, "ExecStart"));
        EXPECT_TRUE(command) << "ExecStart runs another program";
        EXPECT_FALSE(command && command->as_root);
        Args launcher = asUser(user_, group_);
        if (listener >= 0) {
            // The shell that the service becomes (exec keeps its pid) moves
            // the socket to 3 and says whose it is.
            const std::string fd = std::to_string(listener);
            launcher.insert(launcher.end(), {"sh", "-c",
                                             "exec 3<&" + fd + " " + fd + "<&-; LISTEN_FDS=1 LISTEN_PID=$$ "
                                             "LISTEN_FDNAMES=hwsched@" + std::string(kShortName) + ".socket; "
                                             "export LISTEN_FDS LISTEN_PID LISTEN_FDNAMES; exec \"$@\"",
                                             "sh"});
            (void)::fcntl(listener, F_SETFD, 0);  // inherited by this start only
        }
        ToolProcess service =
                ToolProcess::start(command ? command->tool_args : Args{}, env_, Output::kCaptured, 0, launcher);
        if (listener >= 0) (void)::fcntl(listener, F_SETFD, FD_CLOEXEC);
        return service;
    }

    ToolResult run(const Args& args, const Args& launcher = {}) {
        return runTool(args, env_, testing::kDefaultWait, Output::kCaptured, launcher);
    }

    // The instance as `list --system --json` shows it to root (within
    // `timeout`: a probe of a socket that no service holds yet waits).
    nlohmann::json listed(const std::string& timeout = "10s") {
        const nlohmann::json all =
                nlohmann::json::parse(run({"list", "--system", "--json", "--timeout", timeout}).out, nullptr, false);
        if (all.is_discarded()) return nlohmann::json::object();
        for (const nlohmann::json& entry : all["services"]) {
            if (entry["instance"] == kInstance) return entry;
        }
        return nlohmann::json::object();
    }

    // The service registered as its own process and account; another user
    // calls before a grant lets it (refused) and after; the service stops
    // on SIGTERM.
    void answersAsItsAccountAndLetsInWhomAGrantNames(ToolProcess& service) {
        const nlohmann::json entry = listed();
        EXPECT_EQ(entry["pid"], service.pid()) << entry;
        EXPECT_EQ(entry["user"], user_) << entry;
        callerIsRefusedThenLetIn();
        const ToolResult stopped = service.finish(SIGTERM);
        EXPECT_EQ(stopped.exitCode(), 0) << stopped.describe();
    }

    // Another user calls before a grant lets it (refused), and after.
    void callerIsRefusedThenLetIn() {
        const Args asCaller = asUser(kCaller, kCaller);
        ToolResult refused = run({"call", "--system", "version"}, asCaller);
        EXPECT_EQ(refused.exitCode(), 1) << refused.describe();
        EXPECT_NE(refused.err.find("permission denied"), std::string::npos) << refused.describe();
        ToolResult allowed = run({"policy", "allow", kShortName, "--user", kCaller});
        ASSERT_EQ(allowed.exitCode(), 0) << allowed.describe();
        ToolResult called = run({"call", "--system", "version"}, asCaller);
        EXPECT_EQ(called.exitCode(), 0) << called.describe();
        EXPECT_EQ(called.out, "1\n");
    }

    Unit socket_unit_, service_unit_;
    std::string user_, group_, root_;
    EnvChanges env_;
};

TEST_F(ShippedUnits, TheSocketUnitsCallerWaitsForTheServiceWhichAnswersAsItsAccount) {
    os::UniqueFd listener = makeSocket();
    ASSERT_TRUE(listener.valid());
    // Registered while only the socket is there, with no process yet.
    const nlohmann::json waiting = listed("200ms");
    EXPECT_EQ(waiting["pid"], 0) << waiting;

    // The first call waits in the socket; its connection is what starts the
    // service.
    ToolProcess first = ToolProcess::start({"call", "--system", "version"}, env_);
    pollfd pending{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, static_cast<int>(testing::kDefaultWait.count())), 1)
            << first.finish(SIGKILL).describe();
    startPre();
    ToolProcess service = start(listener.get());
    const ToolResult answered = first.finish(0);
    EXPECT_EQ(answered.exitCode(), 0) << answered.describe() << service.finish(SIGKILL).describe();
    EXPECT_EQ(answered.out, "1\n");

    answersAsItsAccountAndLetsInWhomAGrantNames(service);
}

TEST_F(ShippedUnits, TheServiceUnitStartedWithoutItsSocketAnswersAsItsAccount) {
    startPre();
    ToolProcess service = start(-1);
    const std::optional<std::string> serving = service.readLine();
    ASSERT_TRUE(serving && serving->rfind("serving ", 0) == 0) << service.finish(SIGKILL).describe();
    ToolResult version = run({"call", "--system", "version"});
    EXPECT_EQ(version.exitCode(), 0) << version.describe();
    answersAsItsAccountAndLetsInWhomAGrantNames(service);
}

}  // namespace
}  // namespace hwsched::tools_test
