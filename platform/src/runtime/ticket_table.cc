/*
 * Keeps a map from ticket to object and, beside it, a count of outstanding tickets per issuer,
 * both guarded by one mutex. Issuing adds an entry and raises the count; redemption, a holder's
 * end and expiry all remove entries through erase(), which keeps the two maps in step.
 */
#include "runtime/ticket_table.h"

#include <cstring>
#include <vector>

#include "runtime/limits.h"

namespace hwsched::runtime {

size_t TicketTable::Hash::operator()(const wire::Ticket& ticket) const {
    // The bytes are random already.
    uint64_t word = 0;
    // Eight bytes are enough to pick a bucket; memcpy reads them whatever their alignment.
    std::memcpy(&word, ticket.bytes, sizeof(word));
    return static_cast<size_t>(word);
}

binder_status_t TicketTable::issue(ndk::SpAIBinder binder, uint64_t id, uint64_t issuer,
                                   const Holder& holder, Clock::time_point expires,
                                   const wire::Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates a zero count for a new issuer, which the duplicate path below has to take out again.
    uint32_t& outstanding = per_issuer_[issuer];
    if (outstanding >= kMaxTicketsPerIssuer) return STATUS_FAILED_TRANSACTION;
    // The issuer drew the bits; bits that name an outstanding ticket (its
    // own or another issuer's) must not replace it.
    if (!entries_.emplace(ticket, Entry{std::move(binder), id, issuer, holder, expires}).second) {
        if (outstanding == 0) per_issuer_.erase(issuer);
        return STATUS_BAD_VALUE;
    }
    ++outstanding;
    return STATUS_OK;
}

ndk::SpAIBinder TicketTable::redeem(const wire::Ticket& ticket, uint64_t id,
                                    const Holder& redeemer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(ticket);
    if (found == entries_.end()) return nullptr;
    const Entry& entry = found->second;
    if (entry.id != id || entry.holder.nonce != redeemer.nonce ||
        entry.holder.pid != redeemer.pid || entry.holder.uid != redeemer.uid) {
        // Someone else's ticket stays for its holder.
        return nullptr;
    }
    ndk::SpAIBinder binder = std::move(found->second.binder);
    // Stays empty: the move above left the entry's binder null, so erase() only fixes the count
    // and removes the entry.
    std::vector<ndk::SpAIBinder> none;
    erase(found, &none);
    return binder;
}

void TicketTable::dropHolder(uint64_t nonce) {
    // Declared before the lock, so destroyed after it: the last reference to an object may go
    // here, and its destroy callback could call back into this table.
    std::vector<ndk::SpAIBinder> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.holder.nonce == nonce ? erase(it, &dropped) : std::next(it);
    }
}

void TicketTable::expire(Clock::time_point now, bool (*alive)(pid_t pid)) {
    std::vector<ndk::SpAIBinder> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        // A ticket is already expired at the exact instant `expires`; the pid is then not checked.
        const bool gone = now >= it->second.expires || !alive(it->second.holder.pid);
        it = gone ? erase(it, &dropped) : std::next(it);
    }
}

size_t TicketTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

TicketTable::Entries::iterator TicketTable::erase(Entries::iterator it,
                                                  std::vector<ndk::SpAIBinder>* dropped) {
    auto issuer = per_issuer_.find(it->second.issuer);
    // An issuer's last ticket takes its count from 1 to 0 and the record goes, so departed issuers
    // leave nothing behind.
    if (issuer != per_issuer_.end() && --issuer->second == 0) per_issuer_.erase(issuer);
    if (it->second.binder.get() != nullptr) dropped->push_back(std::move(it->second.binder));
    return entries_.erase(it);
}

}  // namespace hwsched::runtime
