// Call connections served by the thread pool: the next frame read and
// handled by whichever pool thread its readiness reaches, the connection
// handed back to the pool or closed.

#include "runtime/incoming/pool_calls.h"

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/runtime.h"
#include "transport/out_of_memory.h"
#include "transport/received.h"

namespace hwsched::runtime {
namespace {

using wire::Message;

}  // namespace

ThreadPool::Served Runtime::serveCall(IncomingCall* call, ThreadPool::Take take) {
    return orEndOnNoMemory([&] { return serveNext(call, take); },
                           [&] {
                               closeCall(call);  // the peer's call connection goes
                               return ThreadPool::Served{};
                           });
}

ThreadPool::Served Runtime::serveNext(IncomingCall* call, ThreadPool::Take take) {
    if (take == ThreadPool::Take::kFromSharedSet) {
        if (!incoming_.contains(call)) return {};
        // The thread that armed the connection may still be inside
        // epoll_ctl: its lock is released once it is out.
        { std::lock_guard<std::mutex> handed_over(call->handoff); }
    }
    // Keeps the descriptor open for as long as this thread may use it.
    const std::shared_ptr<Connection> connection = call->connection;
    ThreadPool::Served served{connection->pollFd(), false, false};
    if (take == ThreadPool::Take::kAwaitNext && !call->bounded_reads) return served;
    if (take == ThreadPool::Take::kSpinNext && !connection->spinForFrame()) return served;
    const ReadResult read = take == ThreadPool::Take::kAwaitNext ? connection->awaitFrameBriefly()
                                                                 : connection->readFrame(false);
    Message message;
    const Received received = judgeRead(read, *connection, &message);
    // The rest of a frame, like the next one, comes to this thread.
    if (received == Received::kNothingYet) return served;
    if (received != Received::kMessage || !handleIncoming(call->peer, connection, message)) {
        closeCall(call);
        return {};
    }
    served.frames = true;
    // The common case: the caller waits for this reply and has sent nothing
    // more. A peer that sent on is served again, frame by frame.
    served.more = connection->hasMoreBuffered();
    return served;
}

void Runtime::releaseCall(IncomingCall* call) {
    // Bytes read already would never make the socket signal.
    if (call->connection->hasMoreBuffered()) {
        pool_.postReady(call);
        return;
    }
    if (!armCall(call, false)) closeCall(call);
}

bool Runtime::armCall(IncomingCall* call, bool first) {
    std::lock_guard<std::mutex> arming(call->handoff);
    return pool_.arm(call->connection->pollFd(), call, first);
}

void Runtime::closeCall(IncomingCall* call) {
    pool_.disarm(call->connection->pollFd());
    (void)incoming_.take(call);
}

IncomingCall* IncomingCalls::add(std::unique_ptr<IncomingCall> call) {
    IncomingCall* raw = call.get();
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace(raw, std::move(call));
    return raw;
}

bool IncomingCalls::contains(IncomingCall* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.find(call) != calls_.end();
}

std::unique_ptr<IncomingCall> IncomingCalls::take(IncomingCall* call) {
    std::unique_ptr<IncomingCall> owned;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = calls_.find(call);
    if (found == calls_.end()) return nullptr;
    owned = std::move(found->second);
    calls_.erase(found);
    return owned;
}

}  // namespace hwsched::runtime
