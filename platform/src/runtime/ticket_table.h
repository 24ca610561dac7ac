/*
 * The tickets outstanding for this process's own objects: each lets one
 * named process (the holder) take one reference to one object, once. A peer
 * that holds a proxy draws a ticket's bits and tells this process of it
 * before it passes the object on to a third process (see
 * runtime/transfer.cc).
 *
 * A ticket keeps its object alive by itself, so that the object does not die
 * in transit when the peer that asked for it lets go or dies meanwhile. It
 * goes when it is redeemed, when its holder is gone, or when it expires;
 * once its issuer is gone, it expires within kDeadIssuerTicketLifetime.
 *
 * Bounds: a peer's notices grow the table, so it holds at most
 * kMaxTicketsPerIssuer of one issuing process, kMaxTicketsPerOtherUser of the
 * peers of one user other than this process's (the uid the kernel gave for
 * their connections), and kMaxTickets in all. The tables give their
 * buckets back as they empty, so a flood that has ended leaves none behind.
 *
 * Threading: every method is safe from any thread. Objects are let go
 * outside the table's lock, so a destroy callback may run in any method
 * that drops a ticket.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "wire/wire.h"

namespace hwsched::runtime {

class TicketTable {
  public:
    using Clock = std::chrono::steady_clock;

    TicketTable();

    // The process a ticket is for, as the issuing peer saw it (its key and
    // its credentials, from the kernel), and later the process that redeems
    // it.
    struct Holder {
        uint64_t key = 0;
        pid_t pid = -1;
        uid_t uid = static_cast<uid_t>(-1);
    };

    // Who told of a ticket: the process as the kernel names it (however
    // many peers it appears as) and the uid the kernel gave for its
    // connection.
    struct Issuer {
        uint64_t key = 0;
        uid_t uid = static_cast<uid_t>(-1);
    };

    // Keeps `ticket` for `binder` (whose id is `id`) for `holder`, as the
    // peer `issuer` told of it, valid until `expires`.
    // STATUS_FAILED_TRANSACTION past one of the bounds above,
    // STATUS_BAD_VALUE for bits that are outstanding already.
    [[nodiscard]] binder_status_t issue(ndk::SpAIBinder binder, uint64_t id, const Issuer& issuer,
                                        const Holder& holder, Clock::time_point expires,
                                        const wire::Ticket& ticket);

    // The object, once, when `ticket` is outstanding for `id` and for exactly
    // this redeemer; null otherwise, with nothing changed.
    ndk::SpAIBinder redeem(const wire::Ticket& ticket, uint64_t id, const Holder& redeemer);

    // The holder `key` is gone: its tickets can never be redeemed.
    void dropHolder(uint64_t key);
    // The issuer `key` is gone (a peer of it has died): its tickets expire by
    // `until` at the latest.
    // (Not at once: a giver that dies right after passing an object on has
    // its ticket on its way to the receiver, who redeems it when it reads.)
    void issuerGone(uint64_t key, Clock::time_point until);

    // Drops the tickets that expired by `now` or whose holder's pid `alive`
    // says is gone.
    void expire(Clock::time_point now, bool (*alive)(pid_t pid));

    // Tickets outstanding (for tests and diagnostics).
    size_t size();
    // The buckets the table holds (for tests: that it shrinks).
    size_t buckets();

  private:
    struct Entry {
        ndk::SpAIBinder binder;
        uint64_t id;
        Issuer issuer;
        Holder holder;
        Clock::time_point expires;
    };
    struct Hash {
        size_t operator()(const wire::Ticket& ticket) const;
    };
    using Entries = std::unordered_map<wire::Ticket, Entry, Hash>;

    // Removes *it, moving its object into *dropped for release after unlock.
    Entries::iterator erase(Entries::iterator it, std::vector<ndk::SpAIBinder>* dropped);
    // After erasing: the tables' buckets back to what their entries need.
    void shrink();

    const uid_t own_uid_;
    std::mutex mutex_;
    Entries entries_;
    std::unordered_map<uint64_t, uint32_t> per_issuer_;
    std::unordered_map<uid_t, uint32_t> per_other_user_;
};

}  // namespace hwsched::runtime
