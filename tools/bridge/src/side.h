/*
 * One side of a link: what the importer and the exporter share.
 *
 * A link joins one importer process to one exported instance. Each side
 * keeps
 *   - its objects that the far side holds (sent as SENDER, found again by
 *     the id the far side names them by when they come back as RECEIVER),
 *     each with a strong reference kept until the far side releases every
 *     reference it was sent;
 *   - its stand-ins for the far side's objects: a local binder per far
 *     object, found again when the same object comes a second time, so an
 *     object keeps its identity however often it crosses. A stand-in that
 *     goes tells the far side how many references it had received;
 *   - the link's writer, one thread that sends the link's messages in
 *     order (one-way transactions, releases, answers to the far side's
 *     calls), with a bound on what waits for it.
 *
 * Two-way calls travel on call streams. The thread that makes a call reads
 * its stream until the reply comes, and runs on that thread any call that
 * the far side makes back meanwhile (as the local runtime serves nested
 * calls): the far side sends those on the stream of the call it is serving.
 * A stand-in called on a thread that is inside no call of this link uses
 * the side's own way: the importer the thread's own call stream, the
 * exporter a call on the link.
 *
 * Ids of the far side are looked up, never trusted: an unknown one makes an
 * empty table entry (reading it fails with STATUS_BAD_VALUE) or fails the
 * transaction.
 */
#pragma once

#include "bridge.pb.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hwsched::bridge {

// A stream that carries calls one way and replies the other, with the calls
// nested in them; used by one thread at a time.
class CallStream {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~CallStream() = default;
    [[nodiscard]] virtual bool write(const wire::CallMessage& message) = 0;
    // False once the stream has ended. A stream that ends the reads of its
    // calls at their deadline ends itself when `deadline` passes first.
    [[nodiscard]] virtual bool read(wire::CallMessage* message, Clock::time_point deadline) = 0;
    // Whether a deadline ended the stream.
    virtual bool expired() const { return false; }
    // The deadline of the innermost call in progress on the stream: a call
    // nested in another ends by the outer one's deadline at the latest.
    Clock::time_point deadline = Clock::time_point::max();
    // Objects of the far side named in a reply this stream carried, kept
    // until the far side's next message on it: by then it has read the
    // reply, so a release sent on the link cannot overtake it.
    std::vector<ndk::SpAIBinder> held;
};

class Side : public std::enable_shared_from_this<Side> {
  public:
    using Send = std::function<bool(const wire::LinkMessage&)>;

    // `send` writes one message on the link; it runs on the writer thread
    // only. `root`: the object that target 0 names (the exporter's
    // instance; null for the importer).
    Side(Send send, ndk::SpAIBinder root, std::chrono::milliseconds call_timeout);
    virtual ~Side();
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // Starts the writer thread.
    void start();
    // Ends the link: calls of stand-ins fail with STATUS_DEAD_OBJECT, the
    // objects the far side held are dropped, calls waiting on the link end
    // and the writer stops. Safe to call more than once, from any thread.
    void close();
    // close(), then waits for the writer thread: from then on nothing calls
    // `send`. Not on the writer thread.
    void stop();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // A stand-in for far object `id` of `descriptor` (id 0: the far root).
    ndk::SpAIBinder standIn(uint64_t id, const std::string& descriptor);

    // Runs a transaction that the far side sent; *reply is its answer (left
    // empty for a one-way). On the thread that read it, which may be inside
    // a call of ours.
    // Objects of the far side that the reply names go to *hold, when given
    // (see CallStream::held).
    void serve(const wire::Transaction& transaction, wire::Reply* reply,
               std::vector<ndk::SpAIBinder>* hold = nullptr);
    // Serves a call stream until it ends (the exporter's side of a Call).
    void serveStream(CallStream& stream);
    // A message that the far side sent on the link. False for one that
    // breaks the protocol: the link must then end.
    [[nodiscard]] bool onLinkMessage(const wire::LinkMessage& message);

    // The stand-in's transaction callback, for the far object `id`.
    binder_status_t forward(uint64_t id, transaction_code_t code, const AParcel& in, AParcel* out);

  protected:
    // The stream a stand-in uses on a thread that is inside no call of this
    // link; null to make the call on the link instead (callOnLink).
    // dropOwnStream() forgets it once it has ended: the next call makes
    // another.
    virtual CallStream* ownStream() = 0;
    virtual void dropOwnStream() = 0;
    // A two-way call of the far side that came on the link (not in a call
    // stream): the importer runs it on a thread of its own. False when this
    // side takes no such calls (the link then ends).
    [[nodiscard]] virtual bool onLinkCall(uint64_t number, wire::Transaction transaction) = 0;
    // Whether a call of the far side that comes on a call stream (not nested
    // in a call of ours) may run now; each admitted one is followed by
    // callServed() once it has run. A refused one is answered
    // STATUS_WOULD_BLOCK.
    virtual bool admitCall() { return true; }
    virtual void callServed() {}

    // Sends an answer on the link (in order behind one-ways and releases).
    void sendLinkReply(uint64_t number, wire::Reply reply);
    // A call on the link, for a far side that has no call stream to us: the
    // exporter's way when the service calls an importer's object from a
    // thread of its own.
    binder_status_t callOnLink(wire::Transaction transaction, AParcel* out);

    const std::chrono::milliseconds call_timeout_;

  private:
    struct StandInData;
    struct Exported {
        ndk::SpAIBinder binder;
        uint64_t sent = 0;  // references the far side was given and has not released
    };
    struct Imported {
        StandInData* data = nullptr;  // the live stand-in; its weak reference below
        AIBinder_Weak* weak = nullptr;
    };

    static void* onCreate(void* args);
    static void onDestroy(void* user_data);
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                      AParcel* out);
    static binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t count);
    static const AIBinder_Class* classFor(const std::string& descriptor);
    static bool isStandIn(AIBinder* binder);

    // The parcel's bytes and objects for the far side, or a status.
    [[nodiscard]] binder_status_t toWire(const AParcel& parcel, wire::Parcel* out);
    // Fills `parcel` from what the far side sent, or a status.
    [[nodiscard]] binder_status_t fromWire(const wire::Parcel& in, AParcel* parcel);
    // The reply's outcome into `out`.
    binder_status_t takeReply(const wire::Reply& reply, AParcel* out);
    // A two-way call on `stream`, serving the far side's calls back meanwhile.
    binder_status_t callOn(CallStream& stream, wire::Transaction transaction, AParcel* out,
                           bool own);
    // callOn's messages, within the stream's deadline; *broken when the
    // stream can carry no further call.
    binder_status_t exchange(CallStream& stream, wire::Transaction&& transaction, AParcel* out,
                             bool* broken);
    void release(uint64_t id, uint64_t count);
    // Queues a message for the writer; `bounded` ones wait while the queue is
    // full. False once the link has ended.
    bool enqueue(wire::LinkMessage message, bool bounded);
    void writeLoop();

    const Send send_;
    const ndk::SpAIBinder root_;
    std::atomic<bool> closed_{false};

    std::mutex objects_mutex_;  // exported_, exported_ids_, imported_, next_id_
    std::map<uint64_t, Exported> exported_;
    std::map<AIBinder*, uint64_t> exported_ids_;
    std::map<uint64_t, Imported> imported_;
    uint64_t next_id_ = 1;

    std::mutex queue_mutex_;  // queue_, writer_done_
    std::condition_variable queue_changed_;
    std::deque<wire::LinkMessage> queue_;
    bool writer_done_ = false;
    std::thread writer_;

    std::mutex calls_mutex_;  // pending_, next_call_
    std::condition_variable call_answered_;
    std::map<uint64_t, std::unique_ptr<wire::Reply>> pending_;  // null: not answered yet
    uint64_t next_call_ = 1;
};

}  // namespace hwsched::bridge
