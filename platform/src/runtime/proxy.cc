/*
 * Sends calls to the object's owner through calls_, while death links are kept here, in this
 * process. Each link owns one reference to its recipient, taken by linkToDeath() and either
 * released by unlinkToDeath() or passed on by takeLinks().
 */
#include "runtime/proxy.h"

#include "core/binder_class.h"
#include "parcel/parcel.h"
#include "runtime/observer.h"

namespace hwsched::runtime {

Proxy::~Proxy() = default;

binder_status_t Proxy::ping() { return calls_.ping(*this); }

binder_status_t Proxy::dump(int fd, const char** args, uint32_t numArgs) {
    return calls_.dump(*this, fd, args, numArgs);
}

binder_status_t Proxy::transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                                binder_flags_t flags) {
    // Taken before the call leaves; the observer is told after it returns, whatever the status, so
    // failed calls are reported too.
    const std::optional<ObserverClock::time_point> started = transactionStart(Direction::kOut);
    const binder_status_t status = calls_.transact(*this, code, request, reply, flags);
    observeCalled(*this, code, flags, request, reply, started, status);
    return status;
}

bool Proxy::servesClass(const AIBinder_Class& clazz) const {
    return clazz.descriptor == descriptor_;
}

binder_status_t Proxy::linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
    if (recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    std::lock_guard<std::mutex> lock(links_mutex_);
    // Checked under the lock that takeLinks() takes after the peer is marked
    // dead: a link either lands before the hand-over or fails here.
    if (peer_->isDead()) return STATUS_DEAD_OBJECT;
    recipient->acquire();
    // Duplicates are kept: the same recipient and cookie linked twice make two entries with a
    // reference each, and need two unlinks.
    links_.push_back(Link{recipient, cookie});
    return STATUS_OK;
}

binder_status_t Proxy::unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
    if (recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    AIBinder_DeathRecipient* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(links_mutex_);
        for (auto it = links_.begin(); it != links_.end(); ++it) {
            if (it->recipient == recipient && it->cookie == cookie) {
                found = it->recipient;
                links_.erase(it);
                break;
            }
        }
    }
    // After a death the link may already have been taken by takeLinks(), so a missing one is then
    // reported as the death, not as an unknown link.
    if (found == nullptr) return peer_->isDead() ? STATUS_DEAD_OBJECT : STATUS_NAME_NOT_FOUND;
    // Gives back the link's reference outside links_mutex_, since it may be the last and run the
    // recipient's cleanup.
    found->release();
    return STATUS_OK;
}

std::vector<Proxy::Link> Proxy::takeLinks() {
    std::lock_guard<std::mutex> lock(links_mutex_);
    // The move empties links_ under the lock, and the caller now owns the recipient references.
    return std::move(links_);
}

void Proxy::onLastStrongRef() { calls_.proxyGone(this); }

}  // namespace hwsched::runtime
