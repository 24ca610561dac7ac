// References to objects as they cross the wire: encoded for a peer,
// resolved from one, and the one proxy kept per remote object.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/binder_class.h"
#include "runtime/runtime.h"
#include "transport/frame_send.h"

namespace hwsched::runtime {
namespace {

using core::StrongBinder;
using wire::FrameBuilder;
using wire::ObjectKind;

}  // namespace

void Runtime::encodeRef(FrameBuilder& builder, AIBinder* binder, Peer& peer) {
    if (binder->isRemote()) {
        builder.objectRef(ObjectKind::kReceiverObject, static_cast<Proxy*>(binder)->id(), {});
        return;
    }
    const AIBinder_Class* clazz = binder->getClass();
    const uint64_t id = exports_.exportTo(binder, peer.key());
    builder.objectRef(ObjectKind::kSenderObject, id,
                      clazz != nullptr ? std::string_view(clazz->descriptor) : std::string_view());
}

binder_status_t Runtime::encodeObjects(FrameBuilder& builder,
                                       const std::vector<StrongBinder>& objects, Peer& peer,
                                       const std::vector<wire::Ticket>& tickets) {
    // Check everything before exporting anything, so that a refusal leaves
    // no count behind.
    for (const StrongBinder& object : objects) {
        if (!object) return STATUS_BAD_VALUE;
        const AIBinder_Class* clazz = object.get()->getClass();
        if (!object.get()->isRemote() &&
            (clazz == nullptr || clazz->descriptor.size() > wire::kMaxDescriptorSize)) {
            return STATUS_BAD_VALUE;
        }
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        AIBinder* binder = objects[i].get();
        if (binder->isRemote() && static_cast<Proxy*>(binder)->peer().get() != &peer) {
            // An object of a third process goes with the ticket its owner
            // issued for this peer.
            if (tickets.size() != objects.size()) return STATUS_INVALID_OPERATION;
            const Peer& owner = *static_cast<Proxy*>(binder)->peer();
            builder.thirdPartyRef(static_cast<Proxy*>(binder)->id(), owner.process(),
                                  owner.credentials().pid, tickets[i]);
            continue;
        }
        encodeRef(builder, binder, peer);
    }
    return STATUS_OK;
}

StrongBinder Runtime::proxyFor(const std::shared_ptr<Peer>& peer, uint64_t id,
                               std::string_view descriptor) {
    std::lock_guard<std::mutex> lock(proxies_mutex_);
    Proxy*& slot = proxies_[{peer->key(), id}];
    if (slot != nullptr && slot->tryIncStrong()) {
        ++slot->received();
        return StrongBinder::adopt(slot);
    }
    // Absent, or its last reference is going: a new proxy takes the slot.
    slot = Proxy::make(*this, peer, id, std::string(descriptor));
    slot->received() = 1;
    return StrongBinder::adopt(slot);
}

StrongBinder Runtime::resolve(const wire::ObjectRef& ref, const std::shared_ptr<Peer>& peer) {
    switch (ref.kind) {
        case ObjectKind::kSenderObject:
            return proxyFor(peer, ref.id, ref.descriptor);
        case ObjectKind::kReceiverObject: {
            ndk::SpAIBinder local = exports_.lookup(ref.id, peer->key());
            return StrongBinder::adopt(local.release());
        }
        case ObjectKind::kThirdPartyObject:
            return redeem(ref, peer);
        case ObjectKind::kNull:
            break;
    }
    return {};
}

std::vector<StrongBinder> Runtime::resolveAll(const std::vector<wire::ObjectRef>& refs,
                                              const std::shared_ptr<Peer>& peer) {
    std::vector<StrongBinder> objects;
    objects.reserve(refs.size());
    // A reference that resolves to nothing still takes its place as an empty entry, so indexes
    // match those of refs.
    for (const wire::ObjectRef& ref : refs) objects.push_back(resolve(ref, peer));
    return objects;
}

void Runtime::handOverDeathLinks(uint64_t peer_key) {
    auto proxies = std::make_shared<std::vector<StrongBinder>>();
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        for (auto it = proxies_.lower_bound({peer_key, 0});
             it != proxies_.end() && it->first.first == peer_key; ++it) {
            if (it->second->tryIncStrong()) proxies->push_back(StrongBinder::adopt(it->second));
        }
    }
    auto links = std::make_shared<std::vector<Proxy::Link>>();
    for (StrongBinder& proxy : *proxies) {
        for (const Proxy::Link& link : static_cast<Proxy*>(proxy.get())->takeLinks()) {
            links->push_back(link);
        }
    }
    loop_.post([proxies, links] {
        for (const Proxy::Link& link : *links) {
            if (!link.recipient->isDeleted()) link.recipient->onDied(link.cookie);
            link.recipient->release();
        }
        proxies->clear();
    });
}

void Runtime::proxyGone(Proxy* proxy) {
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        auto found = proxies_.find({proxy->peer()->key(), proxy->id()});
        if (found != proxies_.end() && found->second == proxy) proxies_.erase(found);
        count = proxy->received();
    }
    for (const Proxy::Link& link : proxy->takeLinks()) link.recipient->release();
    if (count == 0 || proxy->peer()->isDead()) return;
    std::shared_ptr<Connection> control = proxy->peer()->control();
    if (!control) return;
    std::vector<uint8_t> buffer;
    wire::buildRelease(&buffer, proxy->id(), count);
    // A peer that does not take it in time loses the control connection,
    // and with it its session.
    (void)postFrame(*control, buffer);
}

}  // namespace hwsched::runtime
