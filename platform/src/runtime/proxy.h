/*
 * Proxy: the AIBinder of an object in another process. It names the object
 * by the owner's id for it and carries its class descriptor; everything it is
 * asked to do travels to the owner through the ProxyCalls it was made with
 * (the runtime's call-out side).
 *
 * One proxy per remote object per process: the runtime's proxy table finds
 * it, and onLastStrongRef() removes it and tells the owner how many
 * references this process had been given.
 *
 * Threading: safe from any thread. received() is guarded by the runtime's
 * proxy-table lock; links_ by links_mutex_.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/binder.h"
#include "core/death_recipient.h"
#include "runtime/peer.h"

namespace hwsched::runtime {

class Proxy;

// What a proxy's calls go through: the side of the runtime that sends calls
// to the owner and keeps the proxy table. It outlives every proxy made with
// it.
class ProxyCalls {
  public:
    [[nodiscard]] virtual binder_status_t transact(Proxy& proxy, transaction_code_t code,
                                                   const AParcel& request, AParcel* reply,
                                                   binder_flags_t flags) = 0;
    [[nodiscard]] virtual binder_status_t ping(Proxy& proxy) = 0;
    [[nodiscard]] virtual binder_status_t dump(Proxy& proxy, int fd, const char** args,
                                               uint32_t count) = 0;
    // The proxy's last strong reference went.
    virtual void proxyGone(Proxy* proxy) = 0;

  protected:
    ~ProxyCalls() = default;
};

class Proxy final : public AIBinder {
  public:
    // A new proxy with one strong reference for the caller.
    static Proxy* make(ProxyCalls& calls, std::shared_ptr<Peer> peer, uint64_t id,
                       std::string descriptor) {
        return new Proxy(calls, std::move(peer), id, std::move(descriptor));
    }

    bool isRemote() const override { return true; }
    bool isAlive() const override { return !peer_->isDead(); }
    binder_status_t ping() override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    binder_status_t linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) override;
    binder_status_t unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) override;
    bool servesClass(const AIBinder_Class& clazz) const override;

    const std::shared_ptr<Peer>& peer() const { return peer_; }
    uint64_t id() const { return id_; }
    const std::string& descriptor() const { return descriptor_; }
    const char* interfaceDescriptor() const override { return descriptor_.c_str(); }

    // References received from the owner for this proxy.
    uint32_t& received() { return received_; }

    // The peer died: hands the links over (each holds a recipient reference)
    // and accepts no new ones.
    struct Link {
        AIBinder_DeathRecipient* recipient;
        void* cookie;
    };
    std::vector<Link> takeLinks();

  private:
    Proxy(ProxyCalls& calls, std::shared_ptr<Peer> peer, uint64_t id, std::string descriptor)
        : AIBinder(nullptr),
          calls_(calls),
          peer_(std::move(peer)),
          id_(id),
          descriptor_(std::move(descriptor)) {}
    ~Proxy() override;

    void onLastStrongRef() override;

    ProxyCalls& calls_;
    const std::shared_ptr<Peer> peer_;
    const uint64_t id_;
    const std::string descriptor_;
    uint32_t received_ = 0;

    std::mutex links_mutex_;
    std::vector<Link> links_;
};

}  // namespace hwsched::runtime
