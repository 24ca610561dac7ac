#include "side.h"

#include "bridge_limits.h"

#include <hwsched/binder_forwarding.h>
#include <hwsched/binder_introspection.h>

#include <algorithm>
#include <set>
#include <utility>

namespace hwsched::bridge {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "parcel records travel in the host's byte order: both ends must be little-endian");

// What a stand-in's binder carries: the side it forwards to and the far
// object's id. The side is held weakly: a stand-in that a client keeps
// outlives its link, and then fails its calls with STATUS_DEAD_OBJECT.
struct Side::StandInData {
    std::weak_ptr<Side> side;
    uint64_t id = 0;
    uint64_t received = 0;  // references of the far object this stand-in stands for
};

namespace {

// The calls of the far side that this thread is inside: the innermost last.
struct Inside {
    const Side* side;
    CallStream* stream;
};
thread_local std::vector<Inside> tInside;

class ScopedInside {
  public:
    ScopedInside(const Side* side, CallStream* stream) { tInside.push_back({side, stream}); }
    ~ScopedInside() { tInside.pop_back(); }
    ScopedInside(const ScopedInside&) = delete;
    ScopedInside& operator=(const ScopedInside&) = delete;
};

CallStream* innermostStream(const Side* side) {
    for (auto it = tInside.rbegin(); it != tInside.rend(); ++it) {
        if (it->side == side) return it->stream;
    }
    return nullptr;
}

std::mutex gClassesMutex;
std::map<std::string, const AIBinder_Class*> gClasses;  // by descriptor; never freed
std::set<const AIBinder_Class*> gClassSet;

}  // namespace

Side::Side(Send send, ndk::SpAIBinder root, std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout), send_(std::move(send)), root_(std::move(root)) {}

Side::~Side() {
    stop();
    for (auto& [id, imported] : imported_) AIBinder_Weak_delete(imported.weak);
}

void Side::stop() {
    close();
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
    if (writer_.joinable()) writer_.detach();
}

void Side::start() { writer_ = std::thread([this] { writeLoop(); }); }

void Side::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.clear();
    }
    queue_changed_.notify_all();
    {
        std::lock_guard<std::mutex> lock(calls_mutex_);
    }
    call_answered_.notify_all();
    // Our objects that the far side held: dropped outside the lock, as their
    // destruction may run callbacks of their own.
    std::map<uint64_t, Exported> dropped;
    {
        std::lock_guard<std::mutex> lock(objects_mutex_);
        dropped.swap(exported_);
        exported_ids_.clear();
    }
}

const AIBinder_Class* Side::classFor(const std::string& descriptor) {
    std::lock_guard<std::mutex> lock(gClassesMutex);
    if (auto found = gClasses.find(descriptor); found != gClasses.end()) return found->second;
    if (gClasses.size() >= kMaxStandInClasses) return nullptr;
    AIBinder_Class* clazz =
            AIBinder_Class_define(descriptor.c_str(), onCreate, onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    AIBinder_Class_setOnDump(clazz, onDump);
    gClasses.emplace(descriptor, clazz);
    gClassSet.insert(clazz);
    return clazz;
}

bool Side::isStandIn(AIBinder* binder) {
    if (AIBinder_isRemote(binder)) return false;
    const AIBinder_Class* clazz = AIBinder_getClass(binder);
    std::lock_guard<std::mutex> lock(gClassesMutex);
    return gClassSet.count(clazz) != 0;
}

void* Side::onCreate(void* args) { return args; }

void Side::onDestroy(void* user_data) {
    std::unique_ptr<StandInData> data(static_cast<StandInData*>(user_data));
    if (data->id == 0) return;  // the far root is never released
    if (std::shared_ptr<Side> side = data->side.lock()) {
        uint64_t count = 0;
        {
            std::lock_guard<std::mutex> lock(side->objects_mutex_);
            auto found = side->imported_.find(data->id);
            if (found != side->imported_.end() && found->second.data == data.get()) {
                AIBinder_Weak_delete(found->second.weak);
                side->imported_.erase(found);
            }
            count = data->received;
        }
        if (count > 0) side->release(data->id, count);
    }
}

binder_status_t Side::onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                 AParcel* out) {
    auto* data = static_cast<StandInData*>(AIBinder_getUserData(binder));
    std::shared_ptr<Side> side = data != nullptr ? data->side.lock() : nullptr;
    if (side == nullptr || side->closed()) return STATUS_DEAD_OBJECT;
    return side->forward(data->id, code, *in, out);
}

binder_status_t Side::onDump(AIBinder*, int, const char**, uint32_t) {
    // A dump writes to a descriptor, and descriptors do not cross hosts.
    return STATUS_FDS_NOT_ALLOWED;
}

ndk::SpAIBinder Side::standIn(uint64_t id, const std::string& descriptor) {
    const AIBinder_Class* clazz = classFor(descriptor);
    if (clazz == nullptr) return {};
    auto data = std::make_unique<StandInData>();
    data->side = weak_from_this();
    data->id = id;
    AIBinder* binder = AIBinder_new(clazz, data.get());
    if (binder == nullptr) return {};  // the destroy callback did not run: data is still ours
    data.release();
    return ndk::SpAIBinder(binder);
}

binder_status_t Side::toWire(const AParcel& parcel, wire::Parcel* out) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (binder_status_t status = AHwschedParcel_getData(&parcel, &data, &size); status != STATUS_OK) {
        return status;
    }
    const int32_t count = AHwschedParcel_getObjectCount(&parcel);
    if (size > kMaxTransactionSize || static_cast<size_t>(count) > kMaxObjectsPerTransaction) {
        return STATUS_BAD_VALUE;
    }
    out->set_data(data, size);
    for (int32_t i = 0; i < count; ++i) {
        AIBinder* raw = nullptr;
        if (binder_status_t status = AHwschedParcel_getObject(&parcel, i, &raw);
            status != STATUS_OK) {
            return status;
        }
        ndk::SpAIBinder object(raw);
        wire::Object* entry = out->add_objects();
        if (object.get() == nullptr) continue;  // NULL
        if (isStandIn(object.get())) {
            auto* stand_in = static_cast<StandInData*>(AIBinder_getUserData(object.get()));
            if (stand_in->side.lock().get() == this) {
                // The far side's own object, going home: it names it by its id.
                entry->set_kind(wire::Object::RECEIVER);
                entry->set_id(stand_in->id);
                continue;
            }
            // A stand-in of another link is an object of ours to this one.
        }
        const char* descriptor = AHwschedBinder_getInterfaceDescriptor(object.get());
        if (descriptor == nullptr) return STATUS_BAD_VALUE;
        std::lock_guard<std::mutex> lock(objects_mutex_);
        if (closed()) return STATUS_DEAD_OBJECT;
        uint64_t id = 0;
        if (auto found = exported_ids_.find(object.get()); found != exported_ids_.end()) {
            id = found->second;
        } else {
            if (exported_.size() >= kMaxObjectsPerLink) return STATUS_NO_MEMORY;
            id = next_id_++;
            exported_ids_.emplace(object.get(), id);
            exported_[id].binder = object;
        }
        // Counted before the message leaves, so the object cannot go while a
        // reference to it travels.
        ++exported_[id].sent;
        entry->set_kind(wire::Object::SENDER);
        entry->set_id(id);
        entry->set_interface(descriptor);
    }
    return STATUS_OK;
}

binder_status_t Side::fromWire(const wire::Parcel& in, AParcel* parcel) {
    if (in.data().size() > kMaxTransactionSize ||
        static_cast<size_t>(in.objects_size()) > kMaxObjectsPerTransaction) {
        return STATUS_BAD_VALUE;
    }
    std::vector<ndk::SpAIBinder> objects;
    objects.reserve(static_cast<size_t>(in.objects_size()));
    for (const wire::Object& entry : in.objects()) {
        objects.emplace_back();
        if (entry.kind() == wire::Object::RECEIVER) {
            std::lock_guard<std::mutex> lock(objects_mutex_);
            if (auto found = exported_.find(entry.id()); found != exported_.end()) {
                objects.back() = found->second.binder;
            }
        } else if (entry.kind() == wire::Object::SENDER && entry.id() != 0 &&
                   !entry.interface().empty() &&
                   entry.interface().size() <= kMaxDescriptorSize) {
            std::lock_guard<std::mutex> lock(objects_mutex_);
            Imported& imported = imported_[entry.id()];
            AIBinder* existing =
                    imported.weak != nullptr ? AIBinder_Weak_promote(imported.weak) : nullptr;
            if (existing != nullptr) {
                objects.back() = ndk::SpAIBinder(existing);
            } else if (imported_.size() <= kMaxObjectsPerLink) {
                // Made under the lock, so that a second reference to the same
                // object finds this stand-in; its destroy callback cannot run
                // while we hold the only reference.
                ndk::SpAIBinder made = standIn(entry.id(), entry.interface());
                if (made.get() != nullptr) {
                    if (imported.weak != nullptr) AIBinder_Weak_delete(imported.weak);
                    imported.weak = AIBinder_Weak_new(made.get());
                    imported.data = static_cast<StandInData*>(AIBinder_getUserData(made.get()));
                    objects.back() = std::move(made);
                }
            }
            if (objects.back().get() != nullptr) {
                ++imported.data->received;
            } else if (imported.data == nullptr) {
                imported_.erase(entry.id());
            }
            if (objects.back().get() == nullptr) {
                // Not kept: the far side's count is given back at once.
                release(entry.id(), 1);
            }
        }
        // NULL, an unknown id or an object that breaks a bound: an empty
        // entry, which fails only the read that reaches it.
    }
    std::vector<AIBinder*> raw;
    raw.reserve(objects.size());
    for (const ndk::SpAIBinder& object : objects) raw.push_back(object.get());
    return AHwschedParcel_setContents(parcel, reinterpret_cast<const uint8_t*>(in.data().data()),
                                      in.data().size(), raw.data(),
                                      static_cast<int32_t>(raw.size()));
}

void Side::release(uint64_t id, uint64_t count) {
    wire::LinkMessage message;
    message.mutable_release()->set_id(id);
    message.mutable_release()->set_count(count);
    (void)enqueue(std::move(message), false);
}

binder_status_t Side::takeReply(const wire::Reply& reply, AParcel* out) {
    if (reply.status() != STATUS_OK) return reply.status();
    return fromWire(reply.parcel(), out);
}

void Side::serve(const wire::Transaction& transaction, wire::Reply* reply,
                 std::vector<ndk::SpAIBinder>* hold) {
    ndk::SpAIBinder target;
    if (transaction.target() == 0) {
        target = root_;
    } else {
        std::lock_guard<std::mutex> lock(objects_mutex_);
        if (auto found = exported_.find(transaction.target()); found != exported_.end()) {
            target = found->second.binder;
        }
    }
    const bool oneway = (transaction.flags() & FLAG_ONEWAY) != 0;
    if (target.get() == nullptr) {
        reply->set_status(STATUS_BAD_VALUE);
        return;
    }
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(target.get(), &in);
    if (status == STATUS_OK) {
        status = fromWire(transaction.parcel(), in);
        if (status != STATUS_OK) {
            AParcel_delete(in);
            in = nullptr;
        }
    }
    AParcel* out = nullptr;
    if (status == STATUS_OK) {
        status = AIBinder_transact(target.get(), transaction.code(), &in, oneway ? nullptr : &out,
                                   transaction.flags());
    }
    if (!oneway && status == STATUS_OK && out != nullptr) {
        status = toWire(*out, reply->mutable_parcel());
        for (int32_t i = 0; hold != nullptr && i < AHwschedParcel_getObjectCount(out); ++i) {
            AIBinder* object = nullptr;
            if (AHwschedParcel_getObject(out, i, &object) == STATUS_OK && object != nullptr) {
                hold->emplace_back(object);
            }
        }
    }
    if (status != STATUS_OK) reply->clear_parcel();
    AParcel_delete(out);
    reply->set_status(status);
}

binder_status_t Side::callOn(CallStream& stream, wire::Transaction transaction, AParcel* out,
                             bool own) {
    // The whole call is bounded, whatever the far side sends meanwhile (its
    // calls back included): binder calls carry no deadline of their own.
    const CallStream::Clock::time_point outer = stream.deadline;
    stream.deadline = std::min(outer, CallStream::Clock::now() + call_timeout_);
    bool broken = false;
    const binder_status_t status = exchange(stream, std::move(transaction), out, &broken);
    stream.deadline = outer;
    if (broken && own) dropOwnStream();
    return status;
}

binder_status_t Side::exchange(CallStream& stream, wire::Transaction&& transaction, AParcel* out,
                               bool* broken) {
    wire::CallMessage message;
    // Moved, not copied: the parcel's bytes are written once, by gRPC.
    *message.mutable_transaction() = std::move(transaction);
    ScopedInside inside(this, &stream);
    // A stream that a deadline ended fails with the deadline's status, also
    // for the calls that it was nested in.
    auto ended = [&stream, broken] {
        *broken = true;
        return stream.expired() ? STATUS_TIMED_OUT : STATUS_DEAD_OBJECT;
    };
    if (!stream.write(message)) return ended();
    for (;;) {
        wire::CallMessage incoming;
        if (!stream.read(&incoming, stream.deadline)) return ended();
        stream.held.clear();
        if (incoming.has_reply()) return takeReply(incoming.reply(), out);
        if (!incoming.has_transaction()) {
            *broken = true;
            return STATUS_BAD_VALUE;
        }
        // A call that the far side makes back while it serves ours.
        wire::CallMessage answer;
        serve(incoming.transaction(), answer.mutable_reply(), &stream.held);
        if (!stream.write(answer)) return ended();
    }
}

void Side::serveStream(CallStream& stream) {
    ScopedInside inside(this, &stream);
    wire::CallMessage incoming;
    while (!closed() && stream.read(&incoming, CallStream::Clock::time_point::max())) {
        stream.held.clear();
        if (!incoming.has_transaction()) return;
        wire::CallMessage answer;
        if (admitCall()) {
            serve(incoming.transaction(), answer.mutable_reply(), &stream.held);
            callServed();
        } else {
            answer.mutable_reply()->set_status(STATUS_WOULD_BLOCK);
        }
        if (!stream.write(answer)) return;
    }
}

binder_status_t Side::forward(uint64_t id, transaction_code_t code, const AParcel& in,
                              AParcel* out) {
    wire::Transaction transaction;
    transaction.set_target(id);
    transaction.set_code(code);
    const binder_flags_t flags = AHwschedBinder_getTransactionFlags();
    transaction.set_flags(flags);
    if (binder_status_t status = toWire(in, transaction.mutable_parcel()); status != STATUS_OK) {
        return status;
    }
    if ((flags & FLAG_ONEWAY) != 0) {
        wire::LinkMessage message;
        *message.mutable_oneway() = std::move(transaction);
        return enqueue(std::move(message), true) ? STATUS_OK : STATUS_DEAD_OBJECT;
    }
    if (CallStream* stream = innermostStream(this)) {
        return callOn(*stream, std::move(transaction), out, false);
    }
    CallStream* own = ownStream();
    if (own == nullptr) return callOnLink(std::move(transaction), out);
    return callOn(*own, std::move(transaction), out, true);
}

binder_status_t Side::callOnLink(wire::Transaction transaction, AParcel* out) {
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(calls_mutex_);
        number = next_call_++;
        pending_.emplace(number, nullptr);
    }
    wire::LinkMessage message;
    *message.mutable_call() = std::move(transaction);
    message.set_number(number);
    std::unique_ptr<wire::Reply> reply;
    if (enqueue(std::move(message), true)) {
        std::unique_lock<std::mutex> lock(calls_mutex_);
        call_answered_.wait_for(lock, call_timeout_,
                                [&] { return closed() || pending_[number] != nullptr; });
        reply = std::move(pending_[number]);
    }
    {
        std::lock_guard<std::mutex> lock(calls_mutex_);
        pending_.erase(number);
    }
    if (reply == nullptr) return closed() ? STATUS_DEAD_OBJECT : STATUS_TIMED_OUT;
    return takeReply(*reply, out);
}

void Side::sendLinkReply(uint64_t number, wire::Reply reply) {
    wire::LinkMessage message;
    *message.mutable_reply() = std::move(reply);
    message.set_number(number);
    (void)enqueue(std::move(message), false);
}

bool Side::onLinkMessage(const wire::LinkMessage& message) {
    switch (message.kind_case()) {
        case wire::LinkMessage::kOneway: {
            if ((message.oneway().flags() & FLAG_ONEWAY) == 0) return false;
            // Run here, on the link's reader, so one-way order holds.
            wire::Reply ignored;
            serve(message.oneway(), &ignored);
            return true;
        }
        case wire::LinkMessage::kCall:
            if ((message.call().flags() & FLAG_ONEWAY) != 0) return false;
            return onLinkCall(message.number(), message.call());
        case wire::LinkMessage::kReply: {
            std::lock_guard<std::mutex> lock(calls_mutex_);
            auto found = pending_.find(message.number());
            // An answer that comes after its call gave up is dropped.
            if (found != pending_.end() && found->second == nullptr) {
                found->second = std::make_unique<wire::Reply>(message.reply());
                call_answered_.notify_all();
            }
            return true;
        }
        case wire::LinkMessage::kRelease: {
            ndk::SpAIBinder dropped;  // destroyed outside the lock
            std::lock_guard<std::mutex> lock(objects_mutex_);
            auto found = exported_.find(message.release().id());
            if (found == exported_.end() || message.release().count() > found->second.sent) {
                return false;
            }
            found->second.sent -= message.release().count();
            if (found->second.sent == 0) {
                dropped = std::move(found->second.binder);
                exported_ids_.erase(dropped.get());
                exported_.erase(found);
            }
            return true;
        }
        default:
            return false;
    }
}

bool Side::enqueue(wire::LinkMessage message, bool bounded) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (bounded) {
        queue_changed_.wait(lock, [&] { return closed() || queue_.size() < kMaxQueuedLinkMessages; });
    }
    if (closed()) return false;
    queue_.push_back(std::move(message));
    queue_changed_.notify_all();
    return true;
}

void Side::writeLoop() {
    for (;;) {
        wire::LinkMessage message;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_changed_.wait(lock, [&] { return closed() || !queue_.empty(); });
            if (closed()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        queue_changed_.notify_all();
        if (!send_(message)) {
            close();
            return;
        }
    }
}

}  // namespace hwsched::bridge
