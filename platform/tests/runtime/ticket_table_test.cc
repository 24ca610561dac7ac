// The owner's table of tickets, in one process: who may redeem, how often,
// and what becomes of a ticket nobody redeems.
#include "runtime/ticket_table.h"

#include <android/binder_ibinder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/limits.h"

namespace hwsched::runtime {
namespace {

// The class's destroy callback raises this, and it keeps counting for the life of the process, so
// a test compares it with a value read at its own start, not with zero.
std::atomic<int> g_destroyed{0};

// The static local defines the binder class once, on the first call. The objects carry no user
// data, so the create callback returns null. SpAIBinder adopts the strong reference that
// AIBinder_new returns, so the destroy callback runs when the last reference is dropped.
ndk::SpAIBinder makeObject() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.test.ITicketed", [](void*) -> void* { return nullptr; },
            [](void*) { ++g_destroyed; },
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    return ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
}

using Clock = TicketTable::Clock;
const TicketTable::Issuer kIssuer{10, ::geteuid()};
constexpr uint64_t kId = 5;
const TicketTable::Holder kHolder{77, 1234, 1000};

// Distinct bits for each call: the issuer draws them, the table only keeps
// them.
wire::Ticket nextTicket() {
    // Raised before it is copied, so the first ticket carries 1 and no two calls in one process
    // give the same bits.
    static uint64_t drawn = 0;
    wire::Ticket ticket;
    ++drawn;
    std::memcpy(ticket.bytes, &drawn, sizeof(drawn));
    return ticket;
}

// Passed to expire() so that only the clock can remove a ticket.
bool alwaysAlive(pid_t) {
    return true;
}
// Passed to expire() so that a ticket with time left goes because of its holder.
bool neverAlive(pid_t) {
    return false;
}

TEST(TicketTable, OnlyItsHolderRedeemsATicketOnlyOnceAndOnlyForItsObject) {
    TicketTable table;
    ndk::SpAIBinder object = makeObject();
    const wire::Ticket ticket = nextTicket();
    ASSERT_EQ(table.issue(object, kId, kIssuer, kHolder, Clock::now() + kTicketLifetime, ticket),
              STATUS_OK);

    struct Case {
        const char* what;
        uint64_t id;
        TicketTable::Holder redeemer;
    } refused[] = {
            {"another object", kId + 1, kHolder},
            {"another process key", kId, {kHolder.key + 1, kHolder.pid, kHolder.uid}},
            {"another pid", kId, {kHolder.key, kHolder.pid + 1, kHolder.uid}},
            {"another uid", kId, {kHolder.key, kHolder.pid, kHolder.uid + 1}},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(table.redeem(ticket, c.id, c.redeemer).get(), nullptr) << c.what;
    }
    wire::Ticket forged = ticket;
    forged.bytes[wire::kTicketSize - 1] ^= 1;
    EXPECT_EQ(table.redeem(forged, kId, kHolder).get(), nullptr);
    // None of those spent it.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.redeem(ticket, kId, kHolder).get(), object.get());
    EXPECT_EQ(table.redeem(ticket, kId, kHolder).get(), nullptr);
    EXPECT_EQ(table.size(), 0u);
}

// The objects are passed as temporaries, which leaves the table with the only lasting reference.
// Dropping a ticket must therefore raise g_destroyed by exactly one.
TEST(TicketTable, TicketsNobodyCanRedeemGoAndLetTheirObjectGo) {
    TicketTable table;
    const int before = g_destroyed.load();
    // Expired, with a holder seen gone, and with a holder known dead.
    ASSERT_EQ(table.issue(makeObject(), kId, kIssuer, kHolder, Clock::now(), nextTicket()),
              STATUS_OK);
    ASSERT_EQ(table.issue(makeObject(), kId, kIssuer, {1, 2, 3}, Clock::now() + kTicketLifetime,
                          nextTicket()),
              STATUS_OK);
    ASSERT_EQ(table.issue(makeObject(), kId, kIssuer, {4, 5, 6}, Clock::now() + kTicketLifetime,
                          nextTicket()),
              STATUS_OK);
    // The first ticket's deadline was read from the clock before this call, so it has passed. The
    // other two have time left and a living holder, and stay.
    table.expire(Clock::now(), &alwaysAlive);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(g_destroyed.load(), before + 1);
    // 4 is the nonce of the third ticket's holder {4, 5, 6}; the ticket of {1, 2, 3} stays.
    table.dropHolder(4);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(g_destroyed.load(), before + 2);
    table.expire(Clock::now(), &neverAlive);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(g_destroyed.load(), before + 3);
}

// Issues `each` tickets from each of `issuers` processes of `uid` (keys from
// `first_key` on); how many the table took.
uint32_t issued(TicketTable& table, uid_t uid, uint64_t first_key, uint32_t issuers, uint32_t each) {
    static ndk::SpAIBinder object = makeObject();
    const auto expires = Clock::now() + kTicketLifetime;
    uint32_t taken = 0;
    for (uint64_t key = first_key; key < first_key + issuers; ++key) {
        for (uint32_t i = 0; i < each; ++i) {
            taken += table.issue(object, kId, {key, uid}, kHolder, expires, nextTicket()) == STATUS_OK;
        }
    }
    return taken;
}

TEST(TicketTable, TicketsAreBoundedPerIssuerPerOtherUserAndInAllAndOthersAreNotHeldBack) {
    const uid_t own = ::geteuid(), other = own + 1, third = own + 2;
    {
        // One issuer: its share, and the next issuer is not held back.
        TicketTable table;
        EXPECT_EQ(issued(table, own, 1, 1, kMaxTicketsPerIssuer + 1), kMaxTicketsPerIssuer);
        EXPECT_EQ(issued(table, own, 2, 1, 1), 1u);
    }
    {
        // Many issuers of another user: that user's share; a third user and
        // this process's own are not held back.
        TicketTable table;
        const uint32_t issuers = kMaxTicketsPerOtherUser / kMaxTicketsPerIssuer + 1;
        EXPECT_EQ(issued(table, other, 1, issuers, kMaxTicketsPerIssuer), kMaxTicketsPerOtherUser);
        EXPECT_EQ(issued(table, third, 100, 1, 1), 1u);
        EXPECT_EQ(issued(table, own, 200, 1, 1), 1u);
    }
    {
        // Issuers of this process's own user: the total only, which then
        // holds for everyone.
        TicketTable table;
        const uint32_t issuers = kMaxTickets / kMaxTicketsPerIssuer + 1;
        EXPECT_EQ(issued(table, own, 1, issuers, kMaxTicketsPerIssuer), kMaxTickets);
        EXPECT_EQ(issued(table, other, 100, 1, 1), 0u);
    }
    // A redeemed ticket makes room again.
    TicketTable table;
    ndk::SpAIBinder object = makeObject();
    const auto expires = Clock::now() + kTicketLifetime;
    ASSERT_EQ(issued(table, own, kIssuer.key, 1, kMaxTicketsPerIssuer - 1), kMaxTicketsPerIssuer - 1);
    const wire::Ticket last = nextTicket();
    ASSERT_EQ(table.issue(object, kId, kIssuer, kHolder, expires, last), STATUS_OK);
    ASSERT_EQ(issued(table, own, kIssuer.key, 1, 1), 0u);
    ASSERT_NE(table.redeem(last, kId, kHolder).get(), nullptr);
    EXPECT_EQ(issued(table, own, kIssuer.key, 1, 1), 1u);
}

TEST(TicketTable, AGoneIssuersTicketsExpireSoonAndTheEmptiedTableGivesItsBucketsBack) {
    TicketTable table;
    const uid_t own = ::geteuid();
    const size_t empty_buckets = table.buckets();
    const uint32_t issuers = kMaxTickets / kMaxTicketsPerIssuer;
    ASSERT_EQ(issued(table, own, 1, issuers, kMaxTicketsPerIssuer), kMaxTickets);
    EXPECT_GE(table.buckets(), size_t{kMaxTickets});
    // All but one issuer gone: their tickets expire by then, the last
    // issuer's keep their lifetime.
    const auto soon = Clock::now() + kDeadIssuerTicketLifetime;
    for (uint64_t key = 1; key < issuers; ++key) table.issuerGone(key, soon);
    table.expire(soon - std::chrono::milliseconds(1), &alwaysAlive);
    EXPECT_EQ(table.size(), size_t{kMaxTickets});
    table.expire(soon, &alwaysAlive);
    EXPECT_EQ(table.size(), size_t{kMaxTicketsPerIssuer});
    table.issuerGone(issuers, soon);
    table.expire(soon, &alwaysAlive);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_LE(table.buckets(), empty_buckets + 16) << "the emptied table keeps its buckets";
}

TEST(TicketTable, BitsOutstandingAlreadyDoNotReplaceTheirTicket) {
    // Another issuer that knows a ticket's bits cannot take it over for a
    // holder of its choosing.
    TicketTable table;
    ndk::SpAIBinder object = makeObject();
    const auto expires = Clock::now() + kTicketLifetime;
    const wire::Ticket ticket = nextTicket();
    ASSERT_EQ(table.issue(object, kId, kIssuer, kHolder, expires, ticket), STATUS_OK);
    const TicketTable::Holder other{kHolder.key + 1, kHolder.pid, kHolder.uid};
    EXPECT_EQ(table.issue(makeObject(), kId + 1, TicketTable::Issuer{kIssuer.key + 1, kIssuer.uid}, other, expires, ticket),
              STATUS_BAD_VALUE);
    EXPECT_EQ(table.redeem(ticket, kId + 1, other).get(), nullptr);
    EXPECT_EQ(table.redeem(ticket, kId, kHolder).get(), object.get());
}

}  // namespace
}  // namespace hwsched::runtime
