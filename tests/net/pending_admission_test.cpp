// The fair table of pending peers on its own: which source a peer counts for, who is refused,
// who gives up a place, and how big the table may grow under a descriptor limit.

#include "platform/net/pending_admission.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace orvane::net {
namespace {

AdmissionSource source(const std::string& text) {
    std::vector<std::uint8_t> bytes(16);
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        bytes.resize(4);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
    }
    const auto made = admissionSource(bytes);
    EXPECT_TRUE(made) << text;
    return made.value_or(AdmissionSource{});
}

TEST(AdmissionSource, IPv4IsItsAddressAndIPv6ItsSlash64) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true}, // how a dual-stack listener sees an IPv4 peer
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"fe80::1", "fe80::2:3:4:5", true},
        {"::1", "::2", true},
        {"::1", "0.0.0.1", false},           // ::/64 is not any IPv4 address
        {"::", "0.0.0.0", false},            // nor the unspecified one
        {"::192.0.2.7", "192.0.2.7", false}, // the old compatible form is a plain IPv6 address
        {"::ffff:0:192.0.2.7", "192.0.2.7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source(c.a) == source(c.b), c.same) << c.a << " and " << c.b;
    }
    for (const std::size_t length : {0u, 3u, 5u, 15u, 17u}) {
        const std::vector<std::uint8_t> bytes(length, 1);
        EXPECT_FALSE(admissionSource(bytes)) << length << " bytes";
    }
}

// One step of a case: a peer from `from` arrives (and is admitted, refused, or admitted in the
// place of the peer admitted at step `evicts`), or the peer of step `release` stops being pending.
struct Step {
    const char* from = nullptr;
    bool admitted = true;
    int evicts = -1;
    int release = -1;
};
Step admitted(const char* from) {
    return Step{from, true, -1, -1};
}
Step refused(const char* from) {
    return Step{from, false, -1, -1};
}
Step evicting(const char* from, int step) {
    return Step{from, true, step, -1};
}
Step released(int step) {
    return Step{nullptr, false, -1, step};
}

TEST(PendingAdmission, CapsEachSourceAndGivesAFullTablesPlaceToTheBusiestSourcesOldest) {
    const struct {
        const char* name;
        std::size_t total;
        std::size_t perSource;
        std::vector<Step> steps;
        std::size_t pendingAtEnd;
    } cases[] = {
        {"each IPv4 address has a cap of its own",
         100,
         2,
         {admitted("10.0.0.1"), admitted("10.0.0.1"), refused("10.0.0.1"), admitted("10.0.0.2"), admitted("10.0.0.2"),
          refused("10.0.0.2")},
         4},
        {"a whole IPv6 /64 shares one cap",
         100,
         2,
         {admitted("2001:db8:1:2::1"), admitted("2001:db8:1:2:ffff::9"), refused("2001:db8:1:2:abcd::77"),
          admitted("2001:db8:1:3::1"), admitted("fd00:77::1001"), admitted("fd00:77::1002"), refused("fd00:77::1003")},
         5},
        {"a mapped IPv4 address counts as that address",
         100,
         2,
         {admitted("192.0.2.7"), admitted("::ffff:192.0.2.7"), refused("192.0.2.7"), refused("::ffff:192.0.2.7"),
          admitted("::ffff:192.0.2.8")},
         3},
        {"a place given back can be taken again",
         100,
         2,
         {admitted("10.0.0.1"), admitted("10.0.0.1"), refused("10.0.0.1"), released(0), admitted("10.0.0.1"),
          refused("10.0.0.1"), released(1), released(1), released(4), admitted("10.0.0.1")},
         1},
        {"no cap per source at 0",
         100,
         0,
         {admitted("10.0.0.1"), admitted("10.0.0.1"), admitted("10.0.0.1"), admitted("10.0.0.1")},
         4},
        {"a full table takes from the busiest source, not the oldest peer",
         4,
         8,
         // A's peer is the oldest of all; B holds the most. Each newcomer pushes out B's oldest
         // while B holds the most; once all hold one, the source whose peer came first gives way.
         {admitted("10.0.0.1"), admitted("10.0.0.2"), admitted("10.0.0.2"), admitted("10.0.0.2"),
          evicting("10.0.0.3", 1), evicting("10.0.0.4", 2), evicting("10.0.0.5", 0), evicting("10.0.0.6", 3)},
         4},
        {"a full table refuses a newcomer from a source that already holds the most",
         3,
         8,
         {admitted("10.0.0.1"), admitted("10.0.0.1"), admitted("10.0.0.2"), refused("10.0.0.1"),
          evicting("10.0.0.3", 0), refused("10.0.0.1"), evicting("10.0.0.4", 1)},
         3},
        {"sources one apart do not push each other out, a new one still gets in",
         3,
         8,
         // B one short of A: taking A's place would only make B the busiest, and A would then
         // take it back, at the floods' rate.
         {admitted("10.0.0.1"), admitted("10.0.0.1"), admitted("10.0.0.2"), refused("10.0.0.2"), refused("10.0.0.1"),
          refused("10.0.0.2"), evicting("10.0.0.3", 0)},
         3},
        {"a source two short of the busiest takes its oldest's place",
         4,
         8,
         {admitted("10.0.0.1"), admitted("10.0.0.1"), admitted("10.0.0.1"), admitted("10.0.0.2"),
          evicting("10.0.0.2", 0), refused("10.0.0.2")},
         4},
        {"a /64 flooding from fresh addresses is the busiest source",
         4,
         8,
         {admitted("192.0.2.1"), admitted("fd00:77::1"), admitted("fd00:77::2"), admitted("fd00:77::3"),
          evicting("192.0.2.2", 1), evicting("fd00:77:0:1::1", 2), evicting("192.0.2.3", 0)},
         4},
        {"an evicted peer's later end changes nothing",
         2,
         8,
         {admitted("10.0.0.1"), admitted("10.0.0.1"), evicting("10.0.0.2", 0), released(0), released(0),
          refused("10.0.0.2"), evicting("10.0.0.3", 1)},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingAdmission table(c.total, c.perSource, std::make_shared<DescriptorBudget>(1 << 20));
        std::vector<std::optional<PendingAdmission::Ticket>> tickets;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            if (step.from == nullptr) {
                table.release(tickets.at(static_cast<std::size_t>(step.release)).value());
                tickets.emplace_back();
                continue;
            }
            const auto decision = table.admit(source(step.from));
            EXPECT_EQ(decision.admitted.has_value(), step.admitted) << "step " << i << " from " << step.from;
            if (step.evicts >= 0) {
                EXPECT_EQ(decision.evicted, tickets.at(static_cast<std::size_t>(step.evicts))) << "step " << i;
            } else {
                EXPECT_FALSE(decision.evicted) << "step " << i;
            }
            tickets.push_back(decision.admitted);
        }
        EXPECT_EQ(table.pending(), c.pendingAtEnd);
    }
}

TEST(PendingAdmission, TheTableStaysWellBelowTheDescriptorLimit) {
    const struct {
        std::size_t configured, descriptors, tables, expected;
    } cases[] = {
        {2048, 1024, 1, 768},    // a quarter of the usual soft limit stays free
        {2048, 524288, 1, 2048}, // the figure itself under a raised limit
        {12, 1024, 1, 12},       // a smaller figure of its own is kept
        {0, 4096, 1, 3072},      // no figure: the descriptors decide
        {2048, 100, 1, 16},      // a tiny limit still takes a few peers
        {2048, 1024, 2, 384},    // two listeners share what is left
        {2048, 524288, 2, 2048}, // and each has its figure when there is room for both
        {2048, 100, 2, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admissionLimit(c.configured, c.descriptors, c.tables), c.expected)
            << c.configured << " at " << c.descriptors << " for " << c.tables;
    }

    // A table reads its share as other tables of its budget open and close; a table of another
    // budget takes nothing from it.
    const auto budget = std::make_shared<DescriptorBudget>(1024);
    EXPECT_EQ(budget->total(), 768u);
    PendingAdmission first(2048, 8, budget);
    EXPECT_EQ(first.capacity(), 768u);
    {
        PendingAdmission second(2048, 8, budget);
        PendingAdmission elsewhere(2048, 8, std::make_shared<DescriptorBudget>(1024));
        EXPECT_EQ(first.capacity(), 384u);
        EXPECT_EQ(second.capacity(), 384u);
        EXPECT_EQ(elsewhere.capacity(), 768u);
    }
    EXPECT_EQ(first.capacity(), 768u);
}

// Filled from many sources under a small descriptor limit: the table holds no more than its
// capacity, and a newcomer from a fresh source always finds a place.
TEST(PendingAdmission, AFloodFromManySourcesNeverShutsOutAFreshOne) {
    PendingAdmission table(2048, 8, std::make_shared<DescriptorBudget>(100));
    ASSERT_EQ(table.capacity(), 16u);
    for (int round = 0; round < 50; ++round) {
        for (int host = 1; host <= 40; ++host) {
            table.admit(source("10.1.0." + std::to_string(host)));
            ASSERT_LE(table.pending(), 16u);
        }
        const auto fresh = table.admit(source("192.0.2." + std::to_string(round + 1)));
        EXPECT_TRUE(fresh.admitted) << "round " << round;
        table.release(*fresh.admitted);
    }
}

} // namespace
} // namespace orvane::net
