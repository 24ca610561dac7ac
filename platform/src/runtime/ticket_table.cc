#include "runtime/ticket_table.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/limits.h"

namespace hwsched::runtime {
namespace {

// A table that holds an eighth of what its buckets were made for rehashes
// to what it holds: its nodes go as they are erased, its bucket array only
// so. Each shrink at least halves the buckets, so rehashing costs a
// constant per erase.
template <typename Map>
void giveBackBuckets(Map* map) {
    constexpr size_t kKeptBuckets = 64;
    if (map->bucket_count() > kKeptBuckets && map->size() < map->bucket_count() / 8) {
        map->rehash(0);
    }
}

}  // namespace

size_t TicketTable::Hash::operator()(const wire::Ticket& ticket) const {
    // The bytes are random already.
    uint64_t word = 0;
    // Eight bytes are enough to pick a bucket; memcpy reads them whatever their alignment.
    std::memcpy(&word, ticket.bytes, sizeof(word));
    return static_cast<size_t>(word);
}

TicketTable::TicketTable() : own_uid_(::geteuid()) {}

binder_status_t TicketTable::issue(ndk::SpAIBinder binder, uint64_t id, const Issuer& issuer,
                                   const Holder& holder, Clock::time_point expires,
                                   const wire::Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxTickets) return STATUS_FAILED_TRANSACTION;
    auto issuer_count = per_issuer_.find(issuer.key);
    if (issuer_count != per_issuer_.end() && issuer_count->second >= kMaxTicketsPerIssuer) {
        return STATUS_FAILED_TRANSACTION;
    }
    // This process's own user is not held to a user's share: in a per-user
    // registry every peer is that user.
    const bool other_user = issuer.uid != own_uid_;
    if (other_user) {
        auto user_count = per_other_user_.find(issuer.uid);
        if (user_count != per_other_user_.end() && user_count->second >= kMaxTicketsPerOtherUser) {
            return STATUS_FAILED_TRANSACTION;
        }
    }
    // The issuer drew the bits; bits that name an outstanding ticket (its
    // own or another issuer's) must not replace it.
    if (!entries_.emplace(ticket, Entry{std::move(binder), id, issuer, holder, expires}).second) {
        return STATUS_BAD_VALUE;
    }
    ++per_issuer_[issuer.key];
    if (other_user) ++per_other_user_[issuer.uid];
    return STATUS_OK;
}

ndk::SpAIBinder TicketTable::redeem(const wire::Ticket& ticket, uint64_t id,
                                    const Holder& redeemer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(ticket);
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    if (entry.id != id || entry.holder.key != redeemer.key ||
        entry.holder.pid != redeemer.pid || entry.holder.uid != redeemer.uid) {
        // Someone else's ticket stays for its holder.
        return nullptr;
    }
    ndk::SpAIBinder binder = std::move(found->second.binder);
    std::vector<ndk::SpAIBinder> none;
    erase(found, &none);
    shrink();
    return binder;
}

void TicketTable::dropHolder(uint64_t key) {
    std::vector<ndk::SpAIBinder> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.holder.key == key ? erase(it, &dropped) : std::next(it);
    }
    shrink();
}

void TicketTable::issuerGone(uint64_t key, Clock::time_point until) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (per_issuer_.find(key) == per_issuer_.end()) return;
    for (auto& [ticket, entry] : entries_) {
        if (entry.issuer.key == key) entry.expires = std::min(entry.expires, until);
    }
}

void TicketTable::expire(Clock::time_point now, bool (*alive)(pid_t pid)) {
    std::vector<ndk::SpAIBinder> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const bool gone = now >= it->second.expires || !alive(it->second.holder.pid);
        it = gone ? erase(it, &dropped) : std::next(it);
    }
    shrink();
}

size_t TicketTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t TicketTable::buckets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.bucket_count() + per_issuer_.bucket_count() + per_other_user_.bucket_count();
}

TicketTable::Entries::iterator TicketTable::erase(Entries::iterator it,
                                                  std::vector<ndk::SpAIBinder>* dropped) {
    const Issuer& issuer = it->second.issuer;
    auto issued = per_issuer_.find(issuer.key);
    if (issued != per_issuer_.end() && --issued->second == 0) per_issuer_.erase(issued);
    auto user = per_other_user_.find(issuer.uid);
    if (user != per_other_user_.end() && --user->second == 0) per_other_user_.erase(user);
    if (it->second.binder.get() != nullptr) dropped->push_back(std::move(it->second.binder));
    return entries_.erase(it);
}

void TicketTable::shrink() {
    giveBackBuckets(&entries_);
    giveBackBuckets(&per_issuer_);
    giveBackBuckets(&per_other_user_);
}

}  // namespace hwsched::runtime
