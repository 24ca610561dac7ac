// The service that the fault, load and access tests run in child processes,
// the calls they make on it, and what each process can tell about itself.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hwsched::reliability {

inline constexpr const char* kInstance = "hwsched.test.IReliability/default";

enum Code : transaction_code_t {
    // (int32 n, string s) -> (int32 n + 1, string s)
    kEcho = FIRST_CALL_TRANSACTION,
    // one-way (int32 sender, int32 sequence): counted on arrival, in order
    kRecord,
    // (binder callback) -> (int32 callbacks held): the service keeps the
    // callback until its process dies
    kHold,
    // () -> (int32 uid, int32 pid) of the caller
    kWhoCalls,
    // one-way (int32 sender, int32 sequence, int32 microseconds, byte array
    // padding): kRecord after working that long
    kSlowRecord,
    // (int32 size) -> (byte array of size bytes): a large reply to a small
    // request
    kBulk,
};

// The service's dump writes as many bytes as its first argument says (in
// pieces of 4 KiB), else a line.

const AIBinder_Class* reliabilityClass();
// A new local object of the class (services and callbacks alike).
ndk::SpAIBinder makeObject();

// The service's process: registers one object under kInstance, starts a pool
// of `poolThreads`, reports ready and then answers the parent's commands:
// "stats" -> a stats line (see ServiceStats), "sender N" -> "count C",
// anything else or EOF -> returns.
int serveUntilTold(uint32_t poolThreads);

// What a service reports about itself on "stats".
struct ServiceStats {
    long fds = 0;
    long threads = 0;
    long rssKiB = 0;
    long held = 0;        // callbacks kept by kHold and still alive
    long rootRefs = 0;    // strong references on the registered object
    long records = 0;     // one-way kRecord transactions counted
    long outOfOrder = 0;  // kRecord whose sequence was not the sender's last + 1
    long senders = 0;
    long sendQueued = 0;  // bytes the runtime has queued for peers that have not taken them
    long tickets = 0;     // tickets outstanding for the service's objects

    static std::optional<ServiceStats> parse(const std::string& line);
    std::string describe() const;
};

// Calls, each returning the transaction's status.
binder_status_t echo(AIBinder* binder, int32_t n, int32_t* answer);
binder_status_t record(AIBinder* binder, int32_t sender, int32_t sequence);
binder_status_t slowRecord(AIBinder* binder, int32_t sender, int32_t sequence, int32_t micros, size_t padding);
binder_status_t hold(AIBinder* binder, AIBinder* callback);
binder_status_t whoCalls(AIBinder* binder, uid_t* uid, pid_t* pid);
// kBulk: *received is the size of the reply's array.
binder_status_t bulk(AIBinder* binder, int32_t size, int32_t* received);

// The service as a proxy of this process's class; null when absent.
ndk::SpAIBinder findService();

// This process's descriptors, threads and resident memory.
long openFdCount();
long threadCount();
long residentKiB();

// Whether resident memory says what the code allocated. Under
// AddressSanitizer freed memory waits in a quarantine and every block has
// red zones, and ThreadSanitizer keeps shadow memory, so a bound on growth
// means nothing there (the leak check stands in for it). Nor does it under
// user-mode emulation (HWSCHED_EMULATED set, as the cross-test script does),
// where the emulator's translated code counts in the guest's memory.
bool residentMemoryIsMeaningful();

// Reads an integer setting from the environment (bounded runs by default,
// longer ones on demand).
long setting(const char* name, long fallback);

// "[figures] name: k=v k=v ..." on stdout, so that a run shows what held.
void printFigures(const std::string& test, const std::vector<std::pair<std::string, long>>& figures);

}  // namespace hwsched::reliability
