/*
 * Runs a binder service that tests can load, question and kill, and holds the client calls and
 * measuring helpers that go with it. serveUntilTold() registers the object, starts the pool and
 * then answers text commands on its own thread, while pool threads run onTransact(). Both sides
 * meet in the counters and held callbacks under g_mutex. The client functions write their
 * arguments in the order in which onTransact() reads them, so the two must change together. The
 * figures leave as one text line from describe(), which parse() turns back into a ServiceStats.
 */
#include "reliability_service.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <dirent.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/runtime.h"
#include "support/role.h"
#include "transport/connection.h"

namespace hwsched::reliability {
namespace {

// The service's state; one service per process.
std::mutex g_mutex;
// g_mutex guards the maps, the counters and g_held, which pool threads change; g_root is set
// before the first command is read and used by the same thread.
std::map<int32_t, int32_t> g_lastSequence;  // per sender
std::map<int32_t, long> g_countBySender;
long g_records = 0;
long g_outOfOrder = 0;
std::vector<ndk::SpAIBinder> g_held;
AIBinder* g_root = nullptr;  // borrowed from the registration, for its count

// The cookie is null for all links, so it cannot tell which callback died: the whole list is
// swept. If one process held three callbacks, the first notice may drop all three and the later
// ones find nothing to do.
void onHeldDied(void*) {
    // Drop the callbacks whose process went; runs on a runtime thread with no
    // runtime lock held, so releasing proxies here is allowed.
    std::vector<ndk::SpAIBinder> dropped;
    // Declared after `dropped`, so it is destroyed first: the proxies are let go once g_mutex is
    // free, and whatever their release sets off does not run under it.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (!AIBinder_isAlive(it->get())) {
            dropped.push_back(std::move(*it));
            it = g_held.erase(it);
        } else {
            ++it;
        }
    }
}

AIBinder_DeathRecipient* heldRecipient() {
    // One recipient serves all held callbacks and lives as long as the process, so no link
    // outlasts it.
    static AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(onHeldDied);
    return recipient;
}

bool readString(const AParcel* in, std::string* out) {
    return AParcel_readString(in, out, [](void* data, int32_t length, char** buffer) {
               // The length counts the terminating NUL and is -1 for a null string, which is
               // refused. For "reliability" it is 12, so the string gets 11 characters and the NUL
               // lands on its own terminator.
               if (length <= 0) return false;
               auto* s = static_cast<std::string*>(data);
               s->resize(static_cast<size_t>(length - 1));
               *buffer = s->data();
               return true;
           }) == STATUS_OK;
}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kEcho: {
            int32_t n = 0;
            std::string text;
            if (AParcel_readInt32(in, &n) != STATUS_OK || !readString(in, &text)) return STATUS_BAD_VALUE;
            if (binder_status_t s = AParcel_writeInt32(out, n + 1); s != STATUS_OK) return s;
            return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
        }
        case kRecord:
        case kSlowRecord: {
            int32_t sender = 0, sequence = 0, micros = 0;
            if (AParcel_readInt32(in, &sender) != STATUS_OK || AParcel_readInt32(in, &sequence) != STATUS_OK) {
                return STATUS_BAD_VALUE;
            }
            // The sleep comes before g_mutex is taken, so a slow message occupies its thread
            // without blocking others on the lock.
            if (code == kSlowRecord) {
                if (AParcel_readInt32(in, &micros) != STATUS_OK) return STATUS_BAD_VALUE;
                // Stands for a service that takes its time over each message.
                std::this_thread::sleep_for(std::chrono::microseconds(micros));
            }
            std::lock_guard<std::mutex> lock(g_mutex);
            // A new sender starts at -1, so its first sequence must be 0. Each message is compared
            // with the one before it: 0, 1, 3, 2, 4 adds three to g_outOfOrder, for 3, 2 and 4.
            auto [last, first] = g_lastSequence.emplace(sender, -1);
            if (sequence != last->second + 1) ++g_outOfOrder;
            last->second = sequence;
            ++g_countBySender[sender];
            ++g_records;
            return STATUS_OK;
        }
        case kHold: {
            AIBinder* callback = nullptr;
            if (binder_status_t s = AParcel_readStrongBinder(in, &callback); s != STATUS_OK) return s;
            // The read hands over a strong reference; the wrapper owns it from here, so the null
            // return needs no release of its own.
            ndk::SpAIBinder held(callback);
            if (held.get() == nullptr) return STATUS_UNEXPECTED_NULL;
            (void)AIBinder_linkToDeath(held.get(), heldRecipient(), nullptr);
            std::lock_guard<std::mutex> lock(g_mutex);
            g_held.push_back(std::move(held));
            return AParcel_writeInt32(out, static_cast<int32_t>(g_held.size()));
        }
        case kBulk: {
            int32_t size = 0;
            // A negative size must be stopped here, as the cast below would turn it into a huge
            // allocation.
            if (AParcel_readInt32(in, &size) != STATUS_OK || size < 0) return STATUS_BAD_VALUE;
            const std::vector<int8_t> bytes(static_cast<size_t>(size), 0x42);
            return AParcel_writeByteArray(out, bytes.data(), size);
        }
        case kWhoCalls: {
            if (binder_status_t s = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
                s != STATUS_OK) {
                return s;
            }
            return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

binder_status_t onDump(AIBinder*, int fd, const char** args, uint32_t count) {
    if (count == 0) return ::write(fd, "reliability service\n", 20) == 20 ? STATUS_OK : -errno;
    // The first argument is the number of bytes to write. 10000 goes out as 4096, 4096 and 1808 if
    // no write falls short; a short one is made up by the next pass.
    size_t left = std::stoul(args[0]);
    const std::string piece(4096, 'd');
    while (left > 0) {
        const size_t size = std::min(left, piece.size());
        const ssize_t n = ::write(fd, piece.data(), size);
        if (n < 0) return -errno;
        left -= static_cast<size_t>(n);
    }
    return STATUS_OK;
}

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}

template <typename Write>
binder_status_t transact(AIBinder* binder, transaction_code_t code, Write write, ndk::ScopedAParcel* reply,
                         binder_flags_t flags = 0) {
    AParcel* in = nullptr;
    if (binder_status_t s = AIBinder_prepareTransaction(binder, &in); s != STATUS_OK) return s;
    if (binder_status_t s = write(in); s != STATUS_OK) {
        AParcel_delete(in);
        return s;
    }
    AParcel* out = nullptr;
    const binder_status_t s = AIBinder_transact(binder, code, &in, &out, flags);
    // Set on failure as well, so any reply parcel is freed with the caller's wrapper.
    reply->set(out);
    return s;
}

long countEntries(const char* directory) {
    long count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

std::string statsLine() {
    ServiceStats stats;
    stats.fds = openFdCount();
    stats.threads = threadCount();
    stats.rssKiB = residentKiB();
    {
        // The lock covers just these copies; the other figures are taken without it, so a line is
        // not a picture of one single moment.
        std::lock_guard<std::mutex> lock(g_mutex);
        stats.held = static_cast<long>(g_held.size());
        stats.records = g_records;
        stats.outOfOrder = g_outOfOrder;
        stats.senders = static_cast<long>(g_countBySender.size());
    }
    stats.rootRefs = g_root != nullptr ? AIBinder_debugGetRefCount(g_root) : 0;
    stats.sendQueued = static_cast<long>(runtime::Connection::queuedSendBytesTotal());
    stats.tickets = static_cast<long>(runtime::Runtime::get().tickets().size());
    return "stats " + stats.describe();
}

}  // namespace

const AIBinder_Class* reliabilityClass() {
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* defined =
                AIBinder_Class_define("hwsched.test.IReliability", onCreate, onDestroy, onTransact);
        AIBinder_Class_setOnDump(defined, onDump);
        return defined;
    }();
    return clazz;
}

ndk::SpAIBinder makeObject() { return ndk::SpAIBinder(AIBinder_new(reliabilityClass(), nullptr)); }

int serveUntilTold(uint32_t poolThreads) {
    // The pool size is set before the pool starts, and ready is reported last, so a test that
    // waits for it finds the name registered and the pool started.
    ABinderProcess_setThreadPoolMaxThreadCount(poolThreads);
    ndk::SpAIBinder root = makeObject();
    if (const binder_exception_t e = AServiceManager_addService(root.get(), kInstance); e != EX_NONE) {
        std::fprintf(stderr, "reliability service: addService failed with %d (object %p)\n", e, static_cast<void*>(root.get()));
        return 2;
    }
    g_root = root.get();
    ABinderProcess_startThreadPool();
    hwsched::testing::reportReady();
    // Ends at the end of input or at any command other than these two; `root` keeps the object
    // alive until then.
    while (std::optional<std::string> command = hwsched::testing::readCommand()) {
        if (*command == "stats") {
            hwsched::testing::report(statsLine());
        } else if (command->rfind("sender ", 0) == 0) {
            const int32_t sender = std::stoi(command->substr(7));
            std::lock_guard<std::mutex> lock(g_mutex);
            hwsched::testing::report("count " + std::to_string(g_countBySender[sender]));
        } else {
            break;
        }
    }
    return 0;
}

std::optional<ServiceStats> ServiceStats::parse(const std::string& line) {
    if (line.rfind("stats ", 0) != 0) return std::nullopt;
    ServiceStats stats;
    // The keys must match those describe() writes. An unknown key is skipped, while a token
    // without `=` fails the whole line.
    std::map<std::string, long*> fields{{"fds", &stats.fds},         {"threads", &stats.threads},
                                        {"rss", &stats.rssKiB},      {"held", &stats.held},
                                        {"refs", &stats.rootRefs},   {"records", &stats.records},
                                        {"disorder", &stats.outOfOrder}, {"senders", &stats.senders},
                                        {"queued", &stats.sendQueued}, {"tickets", &stats.tickets}};
    std::istringstream in(line.substr(6));
    std::string token;
    while (in >> token) {
        const size_t equals = token.find('=');
        if (equals == std::string::npos) return std::nullopt;
        auto field = fields.find(token.substr(0, equals));
        if (field != fields.end()) *field->second = std::stol(token.substr(equals + 1));
    }
    return stats;
}

std::string ServiceStats::describe() const {
    std::ostringstream out;
    out << "fds=" << fds << " threads=" << threads << " rss=" << rssKiB << " held=" << held << " refs=" << rootRefs
        << " records=" << records << " disorder=" << outOfOrder << " senders=" << senders
        << " queued=" << sendQueued << " tickets=" << tickets;
    return out.str();
}

binder_status_t echo(AIBinder* binder, int32_t n, int32_t* answer) {
    ndk::ScopedAParcel reply;
    const binder_status_t s = transact(
            binder, kEcho,
            [&](AParcel* in) {
                if (binder_status_t w = AParcel_writeInt32(in, n); w != STATUS_OK) return w;
                return AParcel_writeString(in, "reliability", 11);
            },
            &reply);
    if (s != STATUS_OK) return s;
    // The reply also carries the text, which is left unread; 5 sent gives 6 here.
    return AParcel_readInt32(reply.get(), answer);
}

binder_status_t record(AIBinder* binder, int32_t sender, int32_t sequence) {
    ndk::ScopedAParcel reply;
    // One-way: the status tells whether the message was sent, not whether it was handled, so a
    // test must look at the service's counters for that.
    return transact(
            binder, kRecord,
            [&](AParcel* in) {
                if (binder_status_t w = AParcel_writeInt32(in, sender); w != STATUS_OK) return w;
                return AParcel_writeInt32(in, sequence);
            },
            &reply, FLAG_ONEWAY);
}

binder_status_t slowRecord(AIBinder* binder, int32_t sender, int32_t sequence, int32_t micros, size_t padding) {
    ndk::ScopedAParcel reply;
    const std::vector<int8_t> bytes(padding, 0x5a);
    return transact(
            binder, kSlowRecord,
            [&](AParcel* in) {
                for (int32_t value : {sender, sequence, micros}) {
                    if (binder_status_t w = AParcel_writeInt32(in, value); w != STATUS_OK) return w;
                }
                // The service does not read this array; it only makes the message larger.
                return AParcel_writeByteArray(in, bytes.data(), static_cast<int32_t>(bytes.size()));
            },
            &reply, FLAG_ONEWAY);
}

binder_status_t hold(AIBinder* binder, AIBinder* callback) {
    ndk::ScopedAParcel reply;
    return transact(
            binder, kHold, [&](AParcel* in) { return AParcel_writeStrongBinder(in, callback); }, &reply);
}

binder_status_t whoCalls(AIBinder* binder, uid_t* uid, pid_t* pid) {
    ndk::ScopedAParcel reply;
    const binder_status_t s = transact(binder, kWhoCalls, [](AParcel*) { return STATUS_OK; }, &reply);
    if (s != STATUS_OK) return s;
    // Read into locals first, so that *uid and *pid stay untouched if either read fails.
    int32_t u = -1, p = -1;
    if (binder_status_t r = AParcel_readInt32(reply.get(), &u); r != STATUS_OK) return r;
    if (binder_status_t r = AParcel_readInt32(reply.get(), &p); r != STATUS_OK) return r;
    *uid = static_cast<uid_t>(u);
    *pid = static_cast<pid_t>(p);
    return STATUS_OK;
}

binder_status_t bulk(AIBinder* binder, int32_t size, int32_t* received) {
    ndk::ScopedAParcel reply;
    const binder_status_t s = transact(
            binder, kBulk, [&](AParcel* in) { return AParcel_writeInt32(in, size); }, &reply);
    if (s != STATUS_OK) return s;
    *received = -1;
    // The callback is a plain function pointer and cannot capture, so `received` travels as its
    // data argument.
    return AParcel_readByteArray(reply.get(), received, [](void* data, int32_t length, int8_t** buffer) {
        // Counted, not kept: the caller wants the size.
        static thread_local std::vector<int8_t> storage;
        *static_cast<int32_t*>(data) = length;
        // A null array has length -1, which must not reach the cast.
        storage.resize(static_cast<size_t>(std::max(length, 0)));
        *buffer = storage.data();
        return true;
    });
}

ndk::SpAIBinder findService() {
    ndk::SpAIBinder binder(AServiceManager_getService(kInstance));
    // A remote binder found by name needs a class before a transaction can be prepared on it; an
    // object of another interface is turned down as null.
    if (binder.get() != nullptr && !AIBinder_associateClass(binder.get(), reliabilityClass())) return nullptr;
    return binder;
}

// The descriptor that reads the directory is itself in the list, so the count is one above what
// was open before; the extra one cancels out between two readings.
long openFdCount() { return countEntries("/proc/self/fd"); }

long threadCount() { return countEntries("/proc/self/task"); }

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // `VmRSS:    5120 kB` gives 5120: stol skips the blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool residentMemoryIsMeaningful() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    const char* emulated = std::getenv("HWSCHED_EMULATED");
    return emulated == nullptr || *emulated == '\0';
#endif
}

long setting(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    // Accepts only a whole positive number: `20` is used, while `20x`, `0` and `-5` give the
    // fallback.
    return end != nullptr && *end == '\0' && parsed > 0 ? parsed : fallback;
}

void printFigures(const std::string& test, const std::vector<std::pair<std::string, long>>& figures) {
    std::string line = "[figures] " + test + ":";
    for (const auto& [name, value] : figures) line += " " + name + "=" + std::to_string(value);
    std::printf("%s\n", line.c_str());
    // Flushed at once, since stdout into a pipe is buffered and a test killed later would lose the
    // line.
    std::fflush(stdout);
}

}  // namespace hwsched::reliability

// args: the pool size (default 4).
HWSCHED_TEST_ROLE(reliability_service) {
    return hwsched::reliability::serveUntilTold(args.empty() ? 4u : static_cast<uint32_t>(std::stoul(args[0])));
}
