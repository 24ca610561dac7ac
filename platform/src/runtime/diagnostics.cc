// What the runtime says about itself, served on any listener of the process
// to a process of the same user or root: the stats report (a JSON object)
// and the monitor's stream of transactions; and, to any process that may
// call an instance, the description of its object. See the kStats, kMonitor
// and kDescribe roles in wire/wire.h.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <type_traits>

#include "core/binder_class.h"
#include "core/description.h"
#include "os/unix_socket.h"
#include "core/description.h"
#include "runtime/counted_interfaces.h"
#include "runtime/json_text.h"
#include "runtime/limits.h"
#include "runtime/monitor.h"
#include "runtime/runtime.h"
#include "runtime/stats.h"

namespace hwsched::runtime {
namespace {

// Stats requests being answered now, against kMaxStatsRequests.
std::atomic<uint32_t> g_stats_requests{0};

// The diagnostics' own descriptor of the connection's socket, non-blocking
// so that every send they make has a bound. The connection itself closes
// with the hello's watch.
os::UniqueFd takeSocket(Connection& connection) {
    // The duplicate refers to the same socket but is closed on its own, so it outlives the
    // connection's descriptor. Close-on-exec keeps it out of programs the process starts.
    os::UniqueFd socket(::fcntl(connection.pollFd(), F_DUPFD_CLOEXEC, 0));
    if (!socket.valid()) return {};
    // The current flags are read first so that setting O_NONBLOCK keeps the others. These flags
    // belong to the open socket, not to one descriptor, so the connection's own descriptor becomes
    // non-blocking too. On failure the duplicate closes as the function returns.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
    return socket;
}

// Unlike Connection::sendWithin(), this writes straight to the socket and knows nothing of the
// connection's queue. Taking several pieces lets a reply and a report go out in one call without
// being joined first.
binder_status_t sendWithin(int socket, const std::vector<iovec>& iov,
                           std::chrono::milliseconds timeout) {
    return os::sendMessage(socket, iov.data(), iov.size(), nullptr, 0, timeout);
}

// Gives 16 lower-case hex digits padded with zeros: 255 becomes 00000000000000ff. As text the
// nonce keeps all 64 bits, where a JSON reader that holds numbers as doubles would round those
// above 2^53.
std::string nonceText(uint64_t nonce) {
    char text[24];
    std::snprintf(text, sizeof(text), "%016" PRIx64, nonce);
    return text;
}

// {"key":count,...}: JSON keys are strings, so numbers are quoted.
template <typename Key>
void appendCounts(std::string* out, const std::map<Key, uint64_t>& counts) {
    // The keys come out in ascending order, as the map holds them: counts of 5 for key 1 and 2 for
    // key 7 give {"1":5,"7":2}. An empty map gives {}.
    out->push_back('{');
    bool first = true;
    for (const auto& [key, count] : counts) {
        if (!first) out->push_back(',');
        first = false;
        out->push_back('"');
        // The key is widened to 64 bits with its own signedness, so a negative status such as -32
        // is written as "-32" and not as a huge unsigned number.
        appendJsonNumber(
                out,
                static_cast<std::conditional_t<std::is_signed_v<Key>, int64_t, uint64_t>>(key));
        out->append("\":");
        appendJsonNumber(out, count);
    }
    out->push_back('}');
}

// [{"descriptor", "methods": [{"code", "method"?, "count"}]}], interfaces
// in the order they were first counted and codes in numeric order (an array,
// so that readers keep the order); "method" where the description names it.
void appendByInterface(std::string* out, const DirectionFigures& figures,
                       const std::vector<CountedInterface>& interfaces) {
    out->push_back('[');
    uint32_t open = UINT32_MAX;
    const AHwschedDescription* description = nullptr;
    for (const auto& [key, count] : figures.by_interface) {
        const auto [id, code] = key;
        if (id != open) {
            if (open != UINT32_MAX) out->append("]},");
            open = id;
            const CountedInterface* known =
                    id >= 1 && id <= interfaces.size() ? &interfaces[id - 1] : nullptr;
            description = known != nullptr ? known->description : nullptr;
            out->append("{\"descriptor\":");
            appendJsonString(out, known != nullptr ? std::string_view(known->descriptor) : "");
            out->append(",\"methods\":[");
        } else {
            out->push_back(',');
        }
        out->append("{\"code\":");
        appendJsonNumber(out, uint64_t{code});
        const core::DescribedMethod* method =
                description != nullptr ? description->find(code) : nullptr;
        if (method != nullptr) {
            out->append(",\"method\":");
            appendJsonString(out, method->name);
        }
        out->append(",\"count\":");
        appendJsonNumber(out, count);
        out->push_back('}');
    }
    if (open != UINT32_MAX) out->append("]}");
    out->push_back(']');
}

void appendValueTypes(std::string* out, const std::vector<core::DescribedValue>& values) {
    out->push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out->push_back(',');
        out->append("{\"type\":");
        const char* name = core::describedTypeName(values[i].type);
        appendJsonString(out, name != nullptr ? name : "");
        if (!values[i].name.empty()) {
            out->append(",\"name\":");
            appendJsonString(out, values[i].name);
        }
        out->push_back('}');
    }
    out->push_back(']');
}

// [{"descriptor", "methods": [{"name", "code", "oneway", "status_header",
// "arguments", "results"}]}]: what each interface counted here says of
// itself, for readers of a capture.
void appendInterfaces(std::string* out, const std::vector<CountedInterface>& interfaces) {
    out->push_back('[');
    bool first = true;
    for (const CountedInterface& interface : interfaces) {
        if (!first) out->push_back(',');
        first = false;
        out->append("{\"descriptor\":");
        appendJsonString(out, interface.descriptor);
        out->append(",\"methods\":[");
        if (interface.description != nullptr) {
            bool first_method = true;
            for (const core::DescribedMethod& method : interface.description->methods) {
                if (!first_method) out->push_back(',');
                first_method = false;
                out->append("{\"name\":");
                appendJsonString(out, method.name);
                out->append(",\"code\":");
                appendJsonNumber(out, uint64_t{method.code});
                out->append(method.oneway() ? ",\"oneway\":true" : ",\"oneway\":false");
                out->append(method.statusHeader() ? ",\"status_header\":true"
                                                  : ",\"status_header\":false");
                out->append(",\"arguments\":");
                appendValueTypes(out, method.arguments);
                out->append(",\"results\":");
                appendValueTypes(out, method.results);
                out->push_back('}');
            }
        }
        out->append("]}");
    }
    out->push_back(']');
}

void appendDirection(std::string* out, const DirectionFigures& figures,
                     const std::vector<CountedInterface>& interfaces) {
    out->append("{\"total\":");
    appendJsonNumber(out, figures.total);
    out->append(",\"oneway\":");
    appendJsonNumber(out, figures.oneway);
    out->append(",\"by_code\":");
    appendCounts(out, figures.by_code);
    out->append(",\"by_interface\":");
    appendByInterface(out, figures, interfaces);
    out->append(",\"other_codes\":");
    appendJsonNumber(out, figures.other_codes);
    out->append(",\"failures\":");
    appendCounts(out, figures.failures);
    out->append(",\"other_failures\":");
    appendJsonNumber(out, figures.other_failures);
    out->append(",\"latency_total_ns\":");
    appendJsonNumber(out, figures.latency_total_ns);
    out->append(",\"latency_sampled_one_in\":");
    appendJsonNumber(out, uint64_t{kLatencySampleEvery});
    // Only the buckets that counted something; "below_us" is absent for the
    // last one, which has no bound.
    out->append(",\"latency\":[");
    bool first = true;
    for (size_t bucket = 0; bucket < kLatencyBuckets; ++bucket) {
        if (figures.latency[bucket] == 0) continue;
        if (!first) out->push_back(',');
        first = false;
        out->push_back('{');
        if (const uint64_t bound = latencyBucketBoundMicros(bucket); bound != 0) {
            out->append("\"below_us\":");
            appendJsonNumber(out, bound);
            out->push_back(',');
        }
        out->append("\"count\":");
        appendJsonNumber(out, figures.latency[bucket]);
        out->push_back('}');
    }
    out->append("]}");
}

// Sends the OK reply and then body() on a short thread of its own, within
// kStatsSendTimeout: body() may take the runtime's locks and the send may
// wait, neither of which belongs on the event loop's thread. At most
// kMaxStatsRequests at once; further ones are answered STATUS_WOULD_BLOCK.
void answerOnThread(os::UniqueFd socket, std::function<std::string()> body) {
    if (g_stats_requests.fetch_add(1, std::memory_order_relaxed) >= kMaxStatsRequests) {
        g_stats_requests.fetch_sub(1, std::memory_order_relaxed);
        std::vector<uint8_t> busy;
        wire::buildPlainHelloReply(&busy, STATUS_WOULD_BLOCK, 0);
        (void)sendWithin(socket.get(), {{busy.data(), busy.size()}},
                         std::chrono::milliseconds(0));
        return;
    }
    std::thread([socket = std::move(socket), body = std::move(body)] {
        std::vector<uint8_t> ok;
        wire::buildPlainHelloReply(&ok, STATUS_OK, 0);
        const std::string text = body();
        (void)sendWithin(
                socket.get(),
                {{ok.data(), ok.size()}, {const_cast<char*>(text.data()), text.size()}},
                kStatsSendTimeout);
        g_stats_requests.fetch_sub(1, std::memory_order_relaxed);
    }).detach();
}

}  // namespace

void Runtime::serveDiagnostics(const std::shared_ptr<Connection>& connection,
                               wire::ConnectionRole role, std::string_view name) {
    os::UniqueFd socket = takeSocket(*connection);
    if (!socket.valid()) return;
    std::vector<uint8_t> reply;
    auto answer = [&](binder_status_t status) {
        wire::buildPlainHelloReply(&reply, status, 0);
        // A few dozen bytes into a socket that has sent us only its hello:
        // there is room, and a peer that made none loses its answer.
        (void)sendWithin(socket.get(), {{reply.data(), reply.size()}},
                         std::chrono::milliseconds(0));
    };
    if (role == wire::ConnectionRole::kDescribe) {
        // Whoever may call the instance has been admitted to it already.
        const core::StrongBinder object = root(std::string(name));
        if (!object) return answer(STATUS_NAME_NOT_FOUND);
        const AIBinder_Class* clazz = object.get()->isRemote() ? nullptr : object.get()->getClass();
        const AHwschedDescription* description =
                clazz != nullptr ? clazz->description.load(std::memory_order_acquire) : nullptr;
        if (description == nullptr) return answer(STATUS_INVALID_OPERATION);
        std::vector<uint8_t> encoded;
        core::encodeDescription(*description, &encoded);
        return answerOnThread(std::move(socket),
                              [text = std::string(encoded.begin(), encoded.end())] {
                                  return text;
                              });
    }
    const PeerCredentials& who = connection->credentials();
    if (who.uid != ::geteuid() && who.uid != 0) return answer(STATUS_PERMISSION_DENIED);

    if (role == wire::ConnectionRole::kMonitor) {
        std::vector<uint8_t> ok;
        wire::buildPlainHelloReply(&ok, STATUS_OK, 0);
        const binder_status_t status = attachWatcher(&socket, std::move(ok));
        if (status != STATUS_OK) answer(status);
        return;
    }

    answerOnThread(std::move(socket), [this] { return statsReport(); });
}

std::string Runtime::statsReport() {
    std::string out;
    out.append("{\"pid\":");
    appendJsonNumber(&out, static_cast<int64_t>(::getpid()));
    out.append(",\"uid\":");
    appendJsonNumber(&out, static_cast<uint64_t>(::geteuid()));
    out.append(",\"nonce\":");
    appendJsonString(&out, nonceText(nonce_));
    out.append(",\"pool_started\":");
    out.append(pool_.started() ? "true" : "false");

    const std::vector<std::shared_ptr<Peer>> peers = peers_.all();
    const size_t paused = watched_.pausedCount();
    std::map<uint64_t, pid_t> pids;  // by key, for the references below
    out.append(",\"peers\":[");
    bool first = true;
    for (const auto& peer : peers) {
        pids[peer->key()] = peer->credentials().pid;
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"pid\":");
        appendJsonNumber(&out, static_cast<int64_t>(peer->credentials().pid));
        out.append(",\"uid\":");
        appendJsonNumber(&out, static_cast<uint64_t>(peer->credentials().uid));
        out.append(",\"nonce\":");
        appendJsonString(&out, nonceText(peer->session()));
        out.append(",\"connections\":[");
        bool first_connection = true;
        for (const Peer::OpenConnection& open : peer->openConnections()) {
            if (!first_connection) out.push_back(',');
            first_connection = false;
            out.append(open.control ? "{\"role\":\"control\"" : "{\"role\":\"call\"");
            out.append(",\"transport\":");
            appendJsonString(&out, open.connection->transport());
            out.push_back('}');
        }
        out.append("],\"oneway_queued\":");
        appendJsonNumber(&out, static_cast<uint64_t>(peer->queued_oneway.load()));
        out.append(",\"oneway_queued_bytes\":");
        appendJsonNumber(&out, static_cast<uint64_t>(peer->queued_oneway_bytes.load()));
        out.append(",\"oneway_most_queued\":");
        appendJsonNumber(&out, static_cast<uint64_t>(peer->most_queued_oneway.load()));
        out.append("}");
    }
    out.append("]");

    const OneWayPressure pressure = oneWayPressure();
    out.append(",\"oneway\":{\"queued\":");
    appendJsonNumber(&out, static_cast<uint64_t>(pressure.queued));
    out.append(",\"queued_bytes\":");
    appendJsonNumber(&out, static_cast<uint64_t>(pressure.queued_bytes));
    out.append(",\"most_queued\":");
    appendJsonNumber(&out, static_cast<uint64_t>(pressure.most_queued));
    out.append(",\"paused_connections\":");
    appendJsonNumber(&out, static_cast<uint64_t>(paused));
    out.append("}");

    // Figures first: an interface gets its id before anything is counted
    // under it, so every id they hold is in the list read after.
    const TransactionFigures transactions = transactionFigures();
    const std::vector<CountedInterface> interfaces = countedInterfaces();
    out.append(",\"transactions\":{\"in\":");
    appendDirection(&out, transactions.in, interfaces);
    out.append(",\"out\":");
    appendDirection(&out, transactions.out, interfaces);
    out.append("}");
    out.append(",\"interfaces\":");
    appendInterfaces(&out, interfaces);

    // References: objects of ours that peers hold, and proxies we hold.
    out.append(",\"references\":{\"given\":[");
    first = true;
    for (const ExportTable::Held& held : exports_.held()) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":");
        appendJsonNumber(&out, held.id);
        const AIBinder_Class* clazz = held.binder.get()->getClass();
        out.append(",\"descriptor\":");
        appendJsonString(&out, clazz != nullptr ? std::string_view(clazz->descriptor) : "");
        out.append(",\"holders\":[");
        bool first_holder = true;
        for (const auto& [key, count] : held.holders) {
            if (!first_holder) out.push_back(',');
            first_holder = false;
            auto pid = pids.find(key);
            out.append("{\"peer_pid\":");
            appendJsonNumber(&out, static_cast<int64_t>(pid != pids.end() ? pid->second : 0));
            out.append(",\"references\":");
            appendJsonNumber(&out, count);
            out.push_back('}');
        }
        out.append("]}");
    }
    out.append("],\"held\":[");
    first = true;
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        for (const auto& [key, proxy] : proxies_) {
            if (!first) out.push_back(',');
            first = false;
            out.append("{\"peer_pid\":");
            appendJsonNumber(&out, static_cast<int64_t>(proxy->peer()->credentials().pid));
            out.append(",\"id\":");
            appendJsonNumber(&out, key.second);
            out.append(",\"descriptor\":");
            appendJsonString(&out, proxy->descriptor());
            out.append(",\"received\":");
            appendJsonNumber(&out, static_cast<uint64_t>(proxy->received()));
            out.push_back('}');
        }
    }
    out.append("]}");

    const MonitorFigures monitor = monitorFigures();
    out.append(",\"monitor\":{\"enabled\":");
    out.append(monitor.enabled ? "true" : "false");
    out.append(",\"watchers\":");
    appendJsonNumber(&out, static_cast<uint64_t>(monitor.watchers));
    out.append(",\"published\":");
    appendJsonNumber(&out, monitor.published);
    out.append(",\"dropped\":");
    appendJsonNumber(&out, monitor.dropped);
    out.append("}}");
    return out;
}

}  // namespace hwsched::runtime
