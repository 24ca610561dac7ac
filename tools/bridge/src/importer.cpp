#include "importer.h"

#include "bridge.grpc.pb.h"
#include "child_process.h"
#include "deadlines.h"
#include "bridge_limits.h"
#include "link_token.h"
#include "side.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <grpcpp/grpcpp.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

namespace hwsched::bridge {
namespace {

// A Call stream of one thread of ours, kept for its next calls.
class ClientStream final : public CallStream {
  public:
    ClientStream(wire::Bridge::Stub& stub, const std::string& token, Deadlines& deadlines)
        : deadlines_(deadlines) {
        // The metadata must be in the context before the call starts, as it is sent with the
        // call's opening; the exporter finds the link by it.
        context_.AddMetadata(kLinkMetadata, tokenText(token));
        stream_ = stub.Call(&context_);
    }
    ~ClientStream() override {
        // Cancelled first, because Finish() waits for the call to end and the exporter would
        // otherwise keep its side of the stream open.
        context_.TryCancel();
        (void)stream_->Finish();
    }
    bool write(const wire::CallMessage& message) override {
        return !expired_ && stream_->Write(message);
    }
    // The stream's context is cancelled when the deadline passes: a call
    // fails with STATUS_TIMED_OUT when it is not answered by then.
    bool read(wire::CallMessage* message, Clock::time_point deadline) override {
        if (expired_) return false;
        // A deadline already past needs no watcher: the stream is cancelled here, with the same
        // outcome as if it had passed during the read.
        if (Clock::now() >= deadline) {
            context_.TryCancel();
            expired_ = true;
            return false;
        }
        const uint64_t ticket = deadlines_.arm(&context_, deadline);
        const bool got = stream_->Read(message);
        // Must follow every arm(), also after a failed read, as the watcher holds a pointer to
        // context_ until then. It returns true if the deadline cancelled the context, and a
        // message that arrived at the same moment is then dropped.
        expired_ = deadlines_.disarm(ticket);
        return got && !expired_;
    }
    bool expired() const override { return expired_; }

  private:
    Deadlines& deadlines_;
    // Once true it stays so: a cancelled context cannot be revived, so write() and read() fail
    // from then on and only a new stream helps.
    bool expired_ = false;
    // Declared before stream_ so that it is destroyed after it; the stream works on this context.
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<wire::CallMessage, wire::CallMessage>> stream_;
};

class ImporterSide final : public Side {
  public:
    ImporterSide(Send send, wire::Bridge::Stub& stub, std::string token,
                 std::chrono::milliseconds call_timeout, uint32_t max_calls)
        : Side(std::move(send), {}, call_timeout),
          stub_(stub),
          token_(std::move(token)),
          max_calls_(max_calls) {}

  protected:
    CallStream* ownStream() override {
        // Opened on a thread's first call and reused for its later ones. After dropOwnStream() the
        // next call opens a fresh one.
        if (tStream == nullptr) {
            tStream = std::make_unique<ClientStream>(stub_, token_, deadlines_);
        }
        return tStream.get();
    }
    void dropOwnStream() override { tStream.reset(); }

    // A call of the far side's that came on the link, not in a call of
    // ours: run on a thread of its own, at most max_calls at a time.
    bool onLinkCall(uint64_t number, wire::Transaction transaction) override {
        // The count before this call decides: with max_calls_ at 4, a call that sees 4 is over the
        // limit. It gives its increment back and is answered with a failed status, and true is
        // returned because the call has been dealt with.
        if (running_.fetch_add(1) >= max_calls_) {
            running_.fetch_sub(1);
            wire::Reply refused;
            refused.set_status(STATUS_FAILED_TRANSACTION);
            sendLinkReply(number, std::move(refused));
            return true;
        }
        // The thread is detached, so nobody joins it; its copy of the shared pointer keeps this
        // side alive until the reply is sent. That works only on an object owned by a shared_ptr,
        // as runLink makes it.
        std::shared_ptr<Side> self = shared_from_this();
        std::thread([this, self, number, transaction = std::move(transaction)] {
            wire::Reply reply;
            serve(transaction, &reply);
            sendLinkReply(number, std::move(reply));
            running_.fetch_sub(1);
        }).detach();
        return true;
    }

  private:
    // One link per process: the thread's stream is this side's.
    static thread_local std::unique_ptr<ClientStream> tStream;

    wire::Bridge::Stub& stub_;
    const std::string token_;
    const uint32_t max_calls_;
    // One watcher thread for the streams of all threads in this process.
    Deadlines deadlines_;
    std::atomic<uint32_t> running_{0};
};

thread_local std::unique_ptr<ClientStream> ImporterSide::tStream;

std::string describe(const grpc::Status& status) {
    static const char* const names[] = {
            "OK",          "CANCELLED",         "UNKNOWN",           "INVALID_ARGUMENT",
            "DEADLINE_EXCEEDED", "NOT_FOUND",   "ALREADY_EXISTS",    "PERMISSION_DENIED",
            "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",  "OUT_OF_RANGE",
            "UNIMPLEMENTED", "INTERNAL",        "UNAVAILABLE",       "DATA_LOSS",
            "UNAUTHENTICATED"};
    // The table is indexed by gRPC's status code, 0 to 16: code 14 with the message "refused"
    // becomes "UNAVAILABLE: refused". A code outside the table is shown as its number.
    const int code = status.error_code();
    std::string text = code >= 0 && code < 17 ? names[code] : std::to_string(code);
    if (!status.error_message().empty()) text += ": " + status.error_message();
    return text;
}

}  // namespace

int runLink(const ImportOptions& options, const std::string& remote, const std::string& local) {
    // A link process lives only as long as its importer.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The signal is sent only for a parent that dies after prctl. One that died before has left
    // this process to pid 1, which is what the test finds.
    if (::getppid() == 1) return kExitGaveUp;
    std::string error;
    std::shared_ptr<grpc::ChannelCredentials> credentials = channelCredentials(options.tls, &error);
    if (credentials == nullptr) {
        std::cerr << "hwsched bridge import: " << error << "\n";
        // runImport takes 2 as a sign that another try is pointless and stops all links.
        return 2;
    }
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(kMaxMessageSize);
    arguments.SetMaxSendMessageSize(kMaxMessageSize);
    const int keepalive = static_cast<int>(options.keepalive.count());
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, keepalive);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, keepalive);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Zero lifts gRPC's limit on pings sent without data, so keepalive goes on while a link is
    // idle. The exporter accepts such pings.
    arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
                     static_cast<int>(kFirstBackoff.count()));
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kLongestBackoff.count()));
    if (!options.server_name.empty()) {
        // The exporter's certificate is checked against this name instead of the host in the
        // connect address.
        arguments.SetSslTargetNameOverride(options.server_name);
    }
    std::shared_ptr<grpc::Channel> channel =
            grpc::CreateCustomChannel(options.connect, credentials, arguments);
    std::unique_ptr<wire::Bridge::Stub> stub = wire::Bridge::NewStub(channel);

    // Dial until the far instance answers, with backoff.
    auto context = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReaderWriter<wire::LinkMessage, wire::LinkMessage>> stream;
    wire::LinkMessage opened;
    std::chrono::milliseconds pause = kFirstBackoff;
    std::string last_reason;
    for (uint32_t failed = 0;;) {
        // A ClientContext serves a single call, so each attempt needs a new one.
        context = std::make_unique<grpc::ClientContext>();
        stream = stub->Link(context.get());
        wire::LinkMessage open;
        open.mutable_open()->set_instance(remote);
        if (stream->Write(open) && stream->Read(&opened) && opened.has_opened()) break;
        (void)stream->WritesDone();
        const std::string reason = describe(stream->Finish());
        if (reason != last_reason) {
            std::cerr << "hwsched bridge import: " << remote << " from " << options.connect
                      << ": " << reason << "\n";
            last_reason = reason;
        }
        // attempts == 0 means no limit, and the failures are then not even counted. With 3, the
        // process sleeps after the first and second failure and gives up on the third.
        if (options.attempts != 0 && ++failed >= options.attempts) return kExitGaveUp;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestBackoff);
    }

    // The lambda refers to the local stream variable, so the side must not send once this function
    // has returned. After start() the function is left only through _exit.
    auto side = std::make_shared<ImporterSide>(
            [&stream](const wire::LinkMessage& message) { return stream->Write(message); }, *stub,
            opened.opened().token(), options.call_timeout, options.max_calls);
    ndk::SpAIBinder root = side->standIn(0, opened.opened().interface());
    if (root.get() == nullptr) {
        std::cerr << "hwsched bridge import: " << remote << " serves an interface ('"
                  << opened.opened().interface() << "') that cannot stand in here\n";
        return kExitGaveUp;
    }
    ABinderProcess_setThreadPoolMaxThreadCount(options.max_calls);
    ABinderProcess_startThreadPool();
    // The pool and the side run before the name is registered, since a local client may call as
    // soon as it can look the name up.
    side->start();
    const binder_exception_t added = AServiceManager_addService(root.get(), local.c_str());
    // Other threads are at work by now, so a failure ends the process directly; a return would
    // destroy the stream and the stub under them.
    if (added != EX_NONE) {
        std::cerr << "hwsched bridge import: cannot register " << local << " (exception "
                  << added << ")\n";
        std::fflush(nullptr);
        ::_exit(kExitGaveUp);
    }
    std::cout << "importing " << remote << " from " << options.connect << " as " << local
              << " (pid " << ::getpid() << ")" << std::endl;

    wire::LinkMessage message;
    bool broke = false;
    while (stream->Read(&message)) {
        if (!side->onLinkMessage(message)) {
            broke = true;
            break;
        }
    }
    // After a protocol error the exporter may still hold the stream open, so it is cancelled and
    // the reason is given without asking Finish() for a status.
    if (broke) context->TryCancel();
    const std::string reason =
            broke ? std::string("the exporter broke the protocol") : describe(stream->Finish());
    std::cerr << "hwsched bridge import: the link for " << remote << " ended (" << reason
              << "); its stand-in " << local << " goes with it\n";
    // Every thread of this process may be inside a call that the link's end
    // fails; the process's end is what tells the clients.
    std::fflush(nullptr);
    ::_exit(kExitLinkEnded);
}

int runImport(const std::vector<std::pair<std::string, std::string>>& pairs,
              const std::vector<std::string>& relay) {
    // One pair and the process that serves it. started has a meaning once a child was spawned, due
    // only while there is none; its initial value lies in the past, so the first pass starts every
    // link.
    struct Running {
        std::string remote, local;
        std::optional<cli::ChildProcess> child;
        std::chrono::steady_clock::time_point started;
        std::chrono::milliseconds pause = kFirstBackoff;
        std::chrono::steady_clock::time_point due;  // of the next start, while no child runs
    };
    std::vector<Running> links;
    for (const auto& [remote, local] : pairs) links.push_back({remote, local, {}, {}, {}, {}});

    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGINT);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGCHLD);
    // Blocked signals stay pending, so a child that ends between the look at exited() and the wait
    // below still wakes the loop.
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);

    auto stopAll = [&links](int code) {
        for (Running& link : links) {
            if (link.child) (void)link.child->stop(SIGTERM, std::chrono::milliseconds(2000));
        }
        return code;
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (Running& link : links) {
            if (link.child) {
                std::optional<int> status = link.child->exited();
                if (!status) continue;
                link.child.reset();
                // A child killed by a signal has no exit code; -1 keeps it apart from the code 2
                // that stops everything.
                const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
                if (code == 2) return stopAll(2);
                // One link that gives up takes the others down with it, and the import ends with
                // 1.
                if (code == kExitGaveUp) return stopAll(1);
                // A link that lasted starts again at once; one that ends as
                // soon as it starts backs off.
                const bool lasted = now - link.started > std::chrono::seconds(10);
                link.pause = lasted ? kFirstBackoff : std::min(link.pause * 2, kLongestBackoff);
                link.due = now + (lasted ? std::chrono::milliseconds(0) : link.pause);
            }
            if (!link.child && link.due <= now) {
                std::vector<std::string> argv = relay;
                // The child gets the relayed arguments and its single pair, such as "a=b" for
                // remote a and local b.
                argv.push_back(link.remote + "=" + link.local);
                std::string error;
                std::optional<cli::ChildProcess> spawned =
                        cli::ChildProcess::spawn(argv, false, &error);
                if (spawned) link.child.emplace(std::move(*spawned));
                if (!link.child) {
                    std::cerr << "hwsched bridge import: cannot start a link: " << error << "\n";
                    return stopAll(1);
                }
                link.started = now;
            }
            // Only links without a child shorten the wait; a running one is announced by SIGCHLD,
            // with the hour as the longest sleep.
            if (!link.child) next = std::min(next, link.due);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        // Splits the wait into seconds and nanoseconds: 1500 ms become 1 s and 500000000 ns.
        timespec bound{static_cast<time_t>(wait.count() / 1000),
                       static_cast<long>(wait.count() % 1000) * 1000000L};
        // A timeout and SIGCHLD both lead to another pass over all links. That is needed because
        // pending signals of one kind merge, so one SIGCHLD may stand for several children.
        const int got = sigtimedwait(&wake, nullptr, &bound);
        if (got == SIGINT || got == SIGTERM) return stopAll(0);
    }
}

}  // namespace hwsched::bridge
