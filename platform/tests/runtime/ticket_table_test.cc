// The owner's table of tickets, in one process: who may redeem, how often,
// and what becomes of a ticket nobody redeems.
#include "runtime/ticket_table.h"

#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include <atomic>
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
constexpr uint64_t kIssuer = 10;
constexpr uint64_t kId = 5;
// In order: nonce, pid, uid.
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
            {"another nonce", kId, {kHolder.nonce + 1, kHolder.pid, kHolder.uid}},
            {"another pid", kId, {kHolder.nonce, kHolder.pid + 1, kHolder.uid}},
            {"another uid", kId, {kHolder.nonce, kHolder.pid, kHolder.uid + 1}},
    };
    // Each case changes one value and keeps the rest right, so a refusal can only come from that
    // value.
    for (const Case& c : refused) {
        EXPECT_EQ(table.redeem(ticket, c.id, c.redeemer).get(), nullptr) << c.what;
    }
    wire::Ticket forged = ticket;
    // One flipped bit in the last byte: a lookup that compared only the leading bytes would accept
    // it.
    forged.bytes[wire::kTicketSize - 1] ^= 1;
    EXPECT_EQ(table.redeem(forged, kId, kHolder).get(), nullptr);
    // None of those spent it.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.redeem(ticket, kId, kHolder).get(), object.get());
    // The first redemption removed the entry, so the rightful holder gets null the second time.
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

TEST(TicketTable, OneIssuersOutstandingTicketsAreBoundedAndOthersAreNotHeldBack) {
    TicketTable table;
    ndk::SpAIBinder object = makeObject();
    // One deadline for the whole test, so no ticket should run out while the issuer's quota is
    // being filled.
    const auto expires = Clock::now() + kTicketLifetime;
    std::vector<wire::Ticket> tickets(kMaxTicketsPerIssuer);
    for (wire::Ticket& ticket : tickets) {
        ticket = nextTicket();
        ASSERT_EQ(table.issue(object, kId, kIssuer, kHolder, expires, ticket), STATUS_OK);
    }
    EXPECT_EQ(table.issue(object, kId, kIssuer, kHolder, expires, nextTicket()),
              STATUS_FAILED_TRANSACTION);
    // The count is kept for each issuer: the next issuer id still gets a ticket while kIssuer is
    // at its limit.
    EXPECT_EQ(table.issue(object, kId, kIssuer + 1, kHolder, expires, nextTicket()), STATUS_OK);
    // A redeemed ticket makes room again.
    ASSERT_NE(table.redeem(tickets[0], kId, kHolder).get(), nullptr);
    EXPECT_EQ(table.issue(object, kId, kIssuer, kHolder, expires, nextTicket()), STATUS_OK);
}

TEST(TicketTable, BitsOutstandingAlreadyDoNotReplaceTheirTicket) {
    // Another issuer that knows a ticket's bits cannot take it over for a
    // holder of its choosing.
    TicketTable table;
    ndk::SpAIBinder object = makeObject();
    const auto expires = Clock::now() + kTicketLifetime;
    const wire::Ticket ticket = nextTicket();
    ASSERT_EQ(table.issue(object, kId, kIssuer, kHolder, expires, ticket), STATUS_OK);
    const TicketTable::Holder other{kHolder.nonce + 1, kHolder.pid, kHolder.uid};
    // Object, id, issuer and holder all differ, and only the bits are the same. That alone makes
    // issue() fail, and the first entry stays as it was.
    EXPECT_EQ(table.issue(makeObject(), kId + 1, kIssuer + 1, other, expires, ticket),
              STATUS_BAD_VALUE);
    EXPECT_EQ(table.redeem(ticket, kId + 1, other).get(), nullptr);
    EXPECT_EQ(table.redeem(ticket, kId, kHolder).get(), object.get());
}

}  // namespace
}  // namespace hwsched::runtime
