// Which handshakes in progress a listener keeps: the newcomer always gets in, a full source
// gives up its own oldest, a full listener its oldest of all, and nothing outlives the deadline.
#include "sync/handshake_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Tickets = std::vector<HandshakeAdmission::Ticket>;

TEST(HandshakeAdmission, a_newcomer_drops_its_sources_oldest_or_else_the_oldest_of_all)
{
    struct Arrival {
        char const* source;
        Tickets dropped;
    };
    struct Case {
        char const* name;
        HandshakeBounds bounds;
        std::vector<Arrival> arrivals;  // ticket i + 1 for the i-th arrival, one millisecond apart
    };
    // Bounds are the total, the number per source and the deadline. In the second case source a
    // may hold two: its tickets 1 and 3 fill that, so ticket 4 drops 1 and ticket 5 drops 3, while
    // b's ticket 2 stays although it is older than 3. In the fourth case ticket 4 meets both
    // limits at once and drops b's own 2, not the older 1; only then does c, with no ticket of its
    // own, push out 1.
    Case const cases[] = {
        { "room for all", { 4, 4, 5s }, { { "a", {} }, { "b", {} }, { "a", {} }, { "c", {} } } },
        { "a full source gives up its own oldest, not another's", { 8, 2, 5s },
            { { "a", {} }, { "b", {} }, { "a", {} }, { "a", { 1 } }, { "a", { 3 } }, { "b", {} } } },
        { "a full listener gives up the oldest of all", { 3, 3, 5s },
            { { "a", {} }, { "b", {} }, { "c", {} }, { "d", { 1 } }, { "b", { 2 } } } },
        { "a full source comes first even when the listener is full too", { 3, 2, 5s },
            { { "a", {} }, { "b", {} }, { "b", {} }, { "b", { 2 } }, { "c", { 1 } } } },
        { "bounds of zero still take one", { 0, 0, 5s }, { { "a", {} }, { "b", { 1 } } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeAdmission admission(c.bounds);
        // The caller hands in the time, so the test moves it by hand and never has to wait.
        auto now = HandshakeAdmission::Clock::time_point {};
        HandshakeAdmission::Ticket ticket = 0;
        for (auto const& arrival : c.arrivals) {
            now += 1ms;
            SCOPED_TRACE(++ticket);
            EXPECT_EQ(admission.admit(ticket, arrival.source, now), arrival.dropped);
        }
        EXPECT_LE(admission.in_progress(), std::max<std::size_t>(c.bounds.total, 1));
    }
}

TEST(HandshakeAdmission, handshakes_past_the_deadline_are_taken_out_and_finished_ones_count_no_more)
{
    HandshakeAdmission admission({ 2, 1, 5s });
    auto start = HandshakeAdmission::Clock::time_point {} + 1h;
    EXPECT_TRUE(admission.admit(1, "a", start).empty());
    EXPECT_TRUE(admission.admit(2, "b", start + 2s).empty());
    // The deadline itself counts as passed: ticket 1 stays at 4999 ms and goes at exactly 5 s.
    // Ticket 2 came two seconds later and is kept.
    EXPECT_TRUE(admission.expire(start + 4999ms).empty());
    EXPECT_EQ(admission.expire(start + 5s), Tickets { 1 });
    EXPECT_EQ(admission.in_progress(), 1u);

    // A finished handshake frees its place: the next one from elsewhere drops nothing.
    admission.finish(2);
    admission.finish(99);  // unknown: ignored
    EXPECT_EQ(admission.in_progress(), 0u);
    EXPECT_TRUE(admission.admit(3, "c", start + 6s).empty());
    EXPECT_TRUE(admission.admit(4, "d", start + 6s).empty());
    EXPECT_TRUE(admission.expire(start + 10s).empty());
    // Both came at 6 s, so at 10 s they are four seconds old and at 11 s they reach the deadline
    // together.
    EXPECT_EQ(admission.expire(start + 11s), (Tickets { 3, 4 }));
}

TEST(HandshakeAdmission, an_address_counts_as_its_host_and_an_ipv6_address_as_its_network)
{
    struct Case {
        std::vector<std::uint8_t> address;
        char const* source;
    };
    // An IPv4 address wrapped in IPv6 gives the same kind of text as a plain one, so a host counts
    // once either way. Of other IPv6 addresses only the first eight bytes count, which puts the
    // two that differ in their last eight under one source. Empty addresses share the source "?".
    Case const cases[] = {
        { { 127, 0, 0, 1 }, "127.0.0.1" },
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3 }, "10.1.2.3" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xaa, 0xbb, 0, 0, 0, 0, 0, 1 }, "20010db800010002::/64" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0x11, 0x22, 0, 0, 0, 0, 0, 9 }, "20010db800010002::/64" },
        { {}, "?" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(handshake_source(c.address), c.source);
}

}
}
