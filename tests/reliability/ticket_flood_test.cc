// Ticket notices in a flood: processes that each appear as many peers tell
// the service of tickets for its object that nobody will redeem, for a
// holder that stays alive. The service keeps no more of them than its
// bounds (per process and in all), lets a dead issuer's go within a few seconds, and its memory is
// back near its baseline once the flood has ended.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "raw_peer.h"
#include "runtime/limits.h"

namespace hwsched::reliability {
namespace {

using hwsched::testing::ChildProcess;
using runtime::wire::Command;
using runtime::wire::ConnectionRole;

// args: peers, notices per peer. Says a control hello as each peer (a nonce
// of its own each), then sends each peer's notices for the service's root,
// for holders that name pid 1 (a process that is always there), and reports
// "flooded PEERS NOTICES". Holds its connections until told to go.
HWSCHED_TEST_ROLE(ticket_flooder) {
    const long peers = std::stol(args.at(0));
    const long per_peer = std::stol(args.at(1));
    std::vector<std::pair<RawPeer, uint64_t>> connected;
    for (long i = 0; i < peers; ++i) {
        RawPeer peer = RawPeer::connect(kInstance);
        const uint64_t nonce = (static_cast<uint64_t>(::getpid()) << 20) + static_cast<uint64_t>(i) + 1;
        std::optional<uint64_t> root = peer.valid() ? peer.hello(ConnectionRole::kControl, nonce, kInstance)
                                                    : std::nullopt;
        if (root && *root != 0) connected.emplace_back(std::move(peer), *root);
    }
    long notices = 0;
    constexpr long kBatch = 256;  // notices per send
    for (auto& [peer, root] : connected) {
        for (long sent = 0; sent < per_peer; sent += kBatch) {
            std::vector<uint8_t> batch;
            for (long i = 0; i < kBatch && sent + i < per_peer; ++i) {
                runtime::wire::Ticket ticket;
                if (::getrandom(ticket.bytes, sizeof(ticket.bytes), 0) != sizeof(ticket.bytes)) return 3;
                uint64_t holder = 0;
                std::memcpy(&holder, ticket.bytes, sizeof(holder));
                const std::vector<uint8_t> frame = rawFrame(Command::kTicketNotice, noticeBody(root, holder, 1, ticket));
                batch.insert(batch.end(), frame.begin(), frame.end());
            }
            if (!peer.send(batch)) break;
            notices += std::min(kBatch, per_peer - sent);
        }
    }
    hwsched::testing::report("flooded " + std::to_string(connected.size()) + " " + std::to_string(notices));
    (void)hwsched::testing::readCommand();
    return 0;
}

class TicketFlood : public ReliabilityTest {};

// The longest the service may take to read a flood.
constexpr std::chrono::milliseconds kFloodReadBound{60000};

TEST_F(TicketFlood, NoticesFromOneProcessOrManyAreBoundedAndTheServiceReturnsToItsBaseline) {
    ChildProcess* service = startService();
    ASSERT_NE(service, nullptr);
    // Each flood is several times the bound it meets, from peers that are
    // each within a process's share, and from processes each within their
    // share of connections. (A sanitizer's service reads it slowly: the
    // waits for it are long.)
    struct Case {
        const char* name;
        int processes;
        long peers_each;
        long per_peer;
        long bound;  // the tickets it may leave
    } cases[] = {{"ticket-flood-one-process", 1, 8, long{runtime::kMaxTicketsPerIssuer} / 2,
                  long{runtime::kMaxTicketsPerIssuer}},
                 {"ticket-flood-many-processes", 10, 2, long{runtime::kMaxTicketsPerIssuer},
                  long{runtime::kMaxTickets}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ServiceStats> baseline = settledStats(service);
        ASSERT_TRUE(baseline);
        std::vector<ChildProcess*> flooders;
        for (int i = 0; i < c.processes; ++i) {
            flooders.push_back(&spawn("ticket_flooder", {std::to_string(c.peers_each), std::to_string(c.per_peer)}));
        }
        long peers = 0, notices = 0;
        for (ChildProcess* flooder : flooders) {
            const std::optional<std::string> line = flooder->readLine(std::chrono::seconds(120));
            long p = 0, n = 0;
            ASSERT_TRUE(line && std::sscanf(line->c_str(), "flooded %ld %ld", &p, &n) == 2)
                    << (line ? *line : "no report");
            peers += p;
            notices += n;
        }
        EXPECT_EQ(peers, c.processes * c.peers_each) << "every peer's hello was answered";
        // The service has read the flood once the table is at the bound:
        // one process's share, or all of it.
        const std::optional<ServiceStats> held = statsWhen(
                service, [&](const ServiceStats& s) { return s.tickets >= c.bound; }, kFloodReadBound);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->tickets, c.bound);

        // The issuers die: their tickets go within a few seconds, long
        // before they would expire.
        for (ChildProcess* flooder : flooders) flooder->closeCommands();
        for (ChildProcess* flooder : flooders) EXPECT_TRUE(flooder->waitExit());
        const std::optional<ServiceStats> emptied =
                statsWhen(service, [](const ServiceStats& s) { return s.tickets == 0; },
                          runtime::kDeadIssuerTicketLifetime + hwsched::testing::kDefaultWait);
        ASSERT_TRUE(emptied);
        EXPECT_EQ(emptied->tickets, 0);
        const std::optional<ServiceStats> after = backAtBaseline(service, *baseline, 8 * 1024);
        ASSERT_TRUE(after);
        printFigures(c.name, {{"processes", c.processes},
                              {"peers", peers},
                              {"notices", notices},
                              {"tickets_held", held->tickets},
                              {"rss_kib_before", baseline->rssKiB},
                              {"rss_kib_during", held->rssKiB},
                              {"rss_kib_after", after->rssKiB}});
    }
}

}  // namespace
}  // namespace hwsched::reliability
