/*
 * Serves links and the calls made on them. An importer opens a Link stream, which is checked,
 * joined to a local binder service and answered with a random token; its Call streams then present
 * that token to find the same link. Each Link handler keeps its thread until the importer goes,
 * the protocol is broken or the service dies, and then takes the link out of the shared maps
 * again. Whatever ends a link goes through its end(), which cancels the streams so that handlers
 * blocked in a read return. runExport sets up the server and waits for a signal.
 */
#include "exporter.h"

#include "bridge.grpc.pb.h"
#include "bridge_policy.h"
#include "bridge_limits.h"
#include "link_token.h"
#include "side.h"

#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <hwsched/binder_introspection.h>
#include <hwsched/binder_service.h>

#include <grpcpp/grpcpp.h>

#include <policy/policy.h>

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace hwsched::bridge {
namespace {

// Ends a link on demand: the service died, or the link broke the protocol.
class ExporterSide final : public Side {
  public:
    ExporterSide(Send send, ndk::SpAIBinder root, std::chrono::milliseconds call_timeout,
                 uint32_t max_calls)
        : Side(std::move(send), std::move(root), call_timeout), max_calls_(max_calls) {}

  protected:
    // At most max_calls of the importer's calls run at once; its streams
    // may outnumber them, as each of its threads keeps one between calls.
    bool admitCall() override {
        // fetch_add returns the count before this call. With max_calls_ at 4, the calls that see 0
        // to 3 are admitted; one that sees 4 takes its own increment back, so a refusal leaves no
        // slot occupied.
        if (running_.fetch_add(1) < max_calls_) return true;
        running_.fetch_sub(1);
        return false;
    }
    // Gives back the slot that a successful admitCall() took; a refused call has already returned
    // its own.
    void callServed() override { running_.fetch_sub(1); }

    // The exporter has no stream of its own to the importer: a call that
    // the service makes from a thread of its own travels on the link.
    CallStream* ownStream() override { return nullptr; }
    void dropOwnStream() override {}
    // The importer calls us on call streams only.
    bool onLinkCall(uint64_t, wire::Transaction) override { return false; }

  private:
    const uint32_t max_calls_;
    std::atomic<uint32_t> running_{0};
};

class ServerStream final : public CallStream {
  public:
    explicit ServerStream(grpc::ServerReaderWriter<wire::CallMessage, wire::CallMessage>* stream)
        : stream_(stream) {}
    bool write(const wire::CallMessage& message) override { return stream_->Write(message); }
    // The importer keeps its calls' deadlines: it ends the stream.
    bool read(wire::CallMessage* message, Clock::time_point) override {
        return stream_->Read(message);
    }

  private:
    grpc::ServerReaderWriter<wire::CallMessage, wire::CallMessage>* stream_;
};

// What the Link handler, the Call handlers and a death notice share about one importer's link. The
// contexts are plain pointers owned by gRPC and live only as long as their handlers, so a Call
// handler must take its own out of the set before it returns.
struct Link {
    std::string instance;
    std::string client;
    std::shared_ptr<ExporterSide> side;
    grpc::ServerContext* context = nullptr;  // the Link call's
    std::mutex mutex;                        // calls, lost
    std::set<grpc::ServerContext*> calls;    // the contexts of its open Call streams
    std::string lost;                        // why it ended, once it has
    // May run several times and from different threads; the first reason is kept. Cancelling the
    // Link context makes the handler's Read return false, and cancelling the contexts in the set
    // does the same for Call streams that wait in ServerStream::read.
    void end(const std::string& why) {
        side->close();
        std::lock_guard<std::mutex> lock(mutex);
        if (lost.empty()) lost = why;
        context->TryCancel();
        for (grpc::ServerContext* call : calls) call->TryCancel();
    }
};

// Death notices name their link by a number, never by a pointer: the
// cookie stays valid however late a notice runs.
std::mutex gDeathMutex;
// Weak, so that an entry does not keep a link alive; a notice that finds no entry, or an expired
// one, does nothing.
std::map<uint64_t, std::weak_ptr<Link>> gDeathCookies;
std::atomic<uint64_t> gNextCookie{1};

// Holds the global lock only for the lookup. The shared pointer taken there keeps the Link object
// in being while end() runs without that lock.
void onServiceDied(void* cookie) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(gDeathMutex);
        auto found = gDeathCookies.find(reinterpret_cast<uintptr_t>(cookie));
        if (found != gDeathCookies.end()) link = found->second.lock();
    }
    if (link != nullptr) link->end("the service died");
}

class BridgeService final : public wire::Bridge::Service {
  public:
    explicit BridgeService(const ExportOptions& options) : options_(options) {
        // One recipient serves the links of all importers; the cookie given at linking tells them
        // apart.
        recipient_ = AIBinder_DeathRecipient_new(onServiceDied);
    }
    ~BridgeService() override { AIBinder_DeathRecipient_delete(recipient_); }

    // Runs for the whole life of the link: checks, registration, the read loop, then the teardown.
    // The checks return before anything is registered, so they have nothing to undo.
    grpc::Status Link(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<wire::LinkMessage, wire::LinkMessage>* stream)
            override {
        wire::LinkMessage first;
        if (!stream->Read(&first) || !first.has_open()) {
            return {grpc::StatusCode::INVALID_ARGUMENT, "a link begins with its instance"};
        }
        auto link = std::make_shared<struct Link>();
        link->instance = first.open().instance();
        link->client = peerCommonName(*context);
        link->context = context;
        if (std::find(options_.instances.begin(), options_.instances.end(), link->instance) ==
            options_.instances.end()) {
            return {grpc::StatusCode::NOT_FOUND, link->instance + " is not exported here"};
        }
        // Only mutual TLS gives a client name to judge. The policy is read afresh here, so an edit
        // counts for the next link without a restart, while links already open are not judged
        // again. Errors in it are printed but do not refuse the link by themselves; mayCall()
        // decides.
        if (!options_.tls.insecure) {
            const std::string dir = policy::Policy::directory();
            const BridgePolicy policy = BridgePolicy::read(dir);
            for (const std::string& error : policy.errors()) {
                std::cerr << "hwsched bridge export: " << error << "\n";
            }
            if (!policy.mayCall(link->instance, link->client)) {
                return {grpc::StatusCode::PERMISSION_DENIED,
                        "client '" + link->client + "' may not call " + link->instance +
                                " (allow lines in " + dir + "/*.bridge)"};
            }
        }
        AIBinder* found = nullptr;
        const binder_status_t looked = AHwschedService_get(link->instance.c_str(), 0, &found);
        // Takes over the reference before the status is looked at, so every return below releases
        // it.
        ndk::SpAIBinder root(found);
        if (looked != STATUS_OK) {
            return {looked == STATUS_PERMISSION_DENIED ? grpc::StatusCode::PERMISSION_DENIED
                                                       : grpc::StatusCode::UNAVAILABLE,
                    link->instance + (looked == STATUS_PERMISSION_DENIED
                                              ? " refused the bridge's user"
                                              : " is not being served")};
        }
        const char* descriptor = AHwschedBinder_getInterfaceDescriptor(root.get());
        // The lambda keeps the handler's plain stream pointer, which is valid only until this
        // method returns; the side is therefore closed and stopped before that.
        link->side = std::make_shared<ExporterSide>(
                [stream](const wire::LinkMessage& message) { return stream->Write(message); }, root,
                options_.call_timeout, options_.max_calls);

        std::string token(16, '\0');
        // A short read counts as failure too, as the token must be 16 random bytes: it is what a
        // Call stream names its link by.
        if (::getrandom(token.data(), token.size(), 0) != static_cast<ssize_t>(token.size())) {
            return {grpc::StatusCode::INTERNAL, "no random bytes for the link's token"};
        }
        const uint64_t cookie = gNextCookie++;
        {
            std::lock_guard<std::mutex> lock(gDeathMutex);
            // Entered before linkToDeath, since a notice may come as soon as the link to death
            // exists and must find its entry.
            gDeathCookies[cookie] = link;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Entered before the token is sent, because the importer may open a Call stream the
            // moment it has it. The key is the same text form that the importer puts in its
            // metadata.
            links_[tokenText(token)] = link;
        }
        void* cookie_word = reinterpret_cast<void*>(static_cast<uintptr_t>(cookie));
        const bool linked = AIBinder_linkToDeath(root.get(), recipient_, cookie_word) == STATUS_OK;
        wire::LinkMessage opened;
        opened.mutable_opened()->set_interface(descriptor != nullptr ? descriptor : "");
        opened.mutable_opened()->set_token(token);
        grpc::Status result;
        if (!linked) {
            result = {grpc::StatusCode::UNAVAILABLE, link->instance + " died as it was linked"};
        } else if (stream->Write(opened)) {
            // The importer accepts nothing but the opened message as the first one, so the side
            // starts only after that has been written.
            link->side->start();
            wire::LinkMessage message;
            while (stream->Read(&message)) {
                if (!link->side->onLinkMessage(message)) {
                    result = {grpc::StatusCode::INVALID_ARGUMENT, "the link broke the protocol"};
                    break;
                }
            }
        }
        // Reached on every path after registration. If the service died first, its reason is
        // already stored and this one is dropped, but the remaining Call streams are cancelled in
        // any case.
        link->end("the importer went");
        link->side->stop();
        if (linked) (void)AIBinder_unlinkToDeath(root.get(), recipient_, cookie_word);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            links_.erase(tokenText(token));
        }
        {
            std::lock_guard<std::mutex> lock(gDeathMutex);
            gDeathCookies.erase(cookie);
        }
        std::lock_guard<std::mutex> lock(link->mutex);
        // A death cancels the context, which the loop above sees only as a failed Read, with
        // result still OK. The stored reason tells it from an importer that left, and turns the
        // status into UNAVAILABLE.
        if (result.ok() && link->lost == "the service died") {
            result = {grpc::StatusCode::UNAVAILABLE, link->instance + ": the service died"};
        }
        return result;
    }

    grpc::Status Call(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<wire::CallMessage, wire::CallMessage>* stream)
            override {
        const auto& metadata = context->client_metadata();
        const auto named = metadata.find(kLinkMetadata);
        std::shared_ptr<struct Link> link;
        if (named != metadata.end()) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = links_.find(std::string(named->second.data(), named->second.size()));
            if (found != links_.end()) link = found->second;
        }
        if (link == nullptr) return {grpc::StatusCode::NOT_FOUND, "no such link"};
        // The token alone is not enough under TLS: the certificate name must be the one that
        // opened the link. On plain text both names are empty and match.
        if (peerCommonName(*context) != link->client) {
            return {grpc::StatusCode::PERMISSION_DENIED, "the link belongs to another client"};
        }
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            // Tested and inserted under the lock that end() holds while it cancels. A stream is
            // thus either refused here or in the set when end() walks it; between two separate
            // locks it could miss both.
            if (!link->lost.empty()) return {grpc::StatusCode::UNAVAILABLE, link->lost};
            // Each stream holds a thread here; the calls in flight on them are
            // bounded by --max-calls (ExporterSide::admitCall).
            if (link->calls.size() >= kMostMaxCalls) {
                return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "more than " + std::to_string(kMostMaxCalls) + " call streams on one link"};
            }
            link->calls.insert(context);
        }
        ServerStream calls(stream);
        link->side->serveStream(calls);
        std::lock_guard<std::mutex> lock(link->mutex);
        // The context dies with this handler, so end() must no longer find the pointer.
        link->calls.erase(context);
        return grpc::Status::OK;
    }

  private:
    const ExportOptions& options_;
    AIBinder_DeathRecipient* recipient_;
    std::mutex mutex_;  // links_
    std::map<std::string, std::shared_ptr<struct Link>> links_;  // by token, in hex
};

}  // namespace

int runExport(const ExportOptions& options) {
    std::string error;
    std::shared_ptr<grpc::ServerCredentials> credentials = serverCredentials(options.tls, &error);
    if (credentials == nullptr) {
        std::cerr << "hwsched bridge export: " << error << "\n";
        return 1;
    }
    // The policy is read again at each new link; its errors are told at
    // once too, so a mistake shows before the first importer is refused.
    if (!options.tls.insecure) {
        const BridgePolicy policy = BridgePolicy::read(policy::Policy::directory());
        for (const std::string& problem : policy.errors()) {
            std::cerr << "hwsched bridge export: " << problem << "\n";
        }
    }
    // Services call back into the importers' objects from threads of their
    // own, which needs a pool here.
    ABinderProcess_setThreadPoolMaxThreadCount(options.max_calls);
    ABinderProcess_startThreadPool();

    BridgeService service(options);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(options.listen, credentials, &port);
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(kMaxMessageSize);
    builder.SetMaxSendMessageSize(kMaxMessageSize);
    // The same value serves as ping interval and as wait for the answer. At 10000 ms, a silent
    // peer is pinged after about 10 s and given up about 10 s later.
    const int keepalive = static_cast<int>(options.keepalive.count());
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, keepalive);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, keepalive);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Importers ping as often as their keepalive says; never taken for abuse.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // Port 0 in the listen address lets the system choose, and AddListeningPort stores the bound
    // port here. If it is still 0 after the start, the binding failed.
    if (server == nullptr || port == 0) {
        std::cerr << "hwsched bridge export: cannot listen on " << options.listen << "\n";
        return 1;
    }
    std::string host, ignored;
    (void)splitAddress(options.listen, &host, &ignored);
    // splitAddress took the brackets off an IPv6 host; they go back on so that the printed address
    // can be used as it stands.
    const bool bracket = host.find(':') != std::string::npos;
    std::cout << "listening on " << (bracket ? "[" : "") << host << (bracket ? "]" : "") << ":"
              << port << " (pid " << ::getpid() << ", "
              << (options.tls.insecure ? "plain text" : "mutual TLS") << ") for";
    for (const std::string& instance : options.instances) std::cout << " " << instance;
    std::cout << std::endl;

    // sigwait needs these signals blocked in every thread. Threads inherit the mask of their
    // creator, so the caller must block them before the binder pool and the server start theirs.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    int signal_number = 0;
    (void)sigwait(&stop_signals, &signal_number);
    std::cout << "stopped on " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM") << std::endl;
    // The links' threads may be inside calls that no longer end in time;
    // nothing is left to clean up that the process's end does not.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace hwsched::bridge
