// A D-Bus method call as a peer kind: sd-bus on both sides, through a
// private dbus-daemon that the suite starts for the run on its own
// configuration and socket in the run directory. The payload travels as a
// byte array ("ay") and the server returns it in its reply; every call
// passes through the daemon, which is pinned with the server.
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "daemons.h"
#include "peer.h"
#include "run_directories.h"
#include "support/role.h"

namespace hwsched::bench {
namespace {

constexpr char kPath[] = "/bench";
constexpr char kInterface[] = "hwsched.Bench";
constexpr uint64_t kCallTimeoutUs = std::chrono::microseconds(kPeerTimeout).count();

// Where the suite's bus listens (in the suite's process only).
std::string BusSocket() {
    return SocketDirectory() + "/dbus.sock";
}

// A peer's address is "SOCKET NAME": the bus's socket and the server's name
// on it (the run directory's path has no space).
struct Address {
    std::string socket;
    std::string name;
};

Address Parse(const std::string& address) {
    const size_t space = address.rfind(' ');
    if (space == std::string::npos) return {};
    return {address.substr(0, space), address.substr(space + 1)};
}

// A client of the private bus at socket; null when it did not connect.
sd_bus* OpenBus(const std::string& socket) {
    sd_bus* bus = nullptr;
    const std::string address = "unix:path=" + socket;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

int OnCall(sd_bus_message* call, void*, sd_bus_error*) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(call, 'y', &data, &size);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append_array(reply, 'y', data, size);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int OnStats(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "tt", uint64_t{0}, uint64_t{AllocationCount()});
}

const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Call", "ay", "ay", OnCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Stats", "", "tt", OnStats, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
};

}  // namespace

// ADDRESS THREADS: owns the address's name on its bus and serves its calls
// from one thread (sd-bus's way).
HWSCHED_TEST_ROLE(dbus_server) {
    if (args.size() != 2) return 2;
    const Address address = Parse(args[0]);
    sd_bus* bus = OpenBus(address.socket);
    if (bus == nullptr ||
        sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, address.name.c_str(), 0) < 0) {
        std::fprintf(stderr, "bench: dbus server could not register %s\n", args[0].c_str());
        return 1;
    }
    std::thread([bus] {
        for (;;) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) return;
            if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return;
        }
    }).detach();
    EnableAllocationCounting(true);
    ServeUntilStopped();
}

namespace {

class DbusClient : public EchoClient {
  public:
    DbusClient(sd_bus* bus, std::string name) : bus_(bus), name_(std::move(name)) {}
    ~DbusClient() override { sd_bus_flush_close_unref(bus_); }

    bool Call(const std::string& payload) override {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus_, &call, name_.c_str(), kPath, kInterface, "Call") <
            0) {
            return false;
        }
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        bool ok = sd_bus_message_append_array(call, 'y', payload.data(), payload.size()) >= 0 &&
                  sd_bus_call(bus_, call, kCallTimeoutUs, &error, &reply) >= 0;
        const void* data = nullptr;
        size_t size = 0;
        ok = ok && sd_bus_message_read_array(reply, 'y', &data, &size) >= 0 &&
             size == payload.size();
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return ok;
    }

    bool SendOneWay(const std::string&) override { return false; }

    std::optional<ServerStats> Stats() override {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        ServerStats stats;
        bool ok = sd_bus_call_method(bus_, name_.c_str(), kPath, kInterface, "Stats", &error,
                                     &reply, "") >= 0 &&
                  sd_bus_message_read(reply, "tt", &stats.arrived, &stats.allocations) >= 0;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return ok ? std::optional<ServerStats>(stats) : std::nullopt;
    }

  private:
    sd_bus* bus_;
    std::string name_;
};

// The private bus: a session-type bus on a socket of the run directory, that
// anyone connected may own names on and call.
pid_t BusDaemon() {
    const std::string config = SocketDirectory() + "/dbus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << BusSocket()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    return StartDaemon("dbus",
                       {{"dbus-daemon", "--nofork", "--config-file=" + config, "--print-address"},
                        "unix:path=",
                        SIGTERM,
                        {}});
}

const PeerRegistration peer(Peer{
        "dbus",
        "dbus_server",
        [](const std::string& tag) { return BusSocket() + " hwsched.bench.echo_" + tag; },
        [](const std::string& text) -> std::unique_ptr<EchoClient> {
            const Address address = Parse(text);
            sd_bus* bus = OpenBus(address.socket);
            if (bus == nullptr) return nullptr;
            return std::make_unique<DbusClient>(bus, address.name);
        },
        kComparedSizes,
        false,
        kPinnedGroups,
        BusDaemon,
});

}  // namespace
}  // namespace hwsched::bench
