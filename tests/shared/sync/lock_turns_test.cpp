// When the intake leaves the write lock free: after a long spell of events back to back, never
// for events that come one by one with the lock free between them.
#include "sync/lock_turns.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Clock = LockTurns::Clock;

TEST(LockTurns, only_a_long_spell_of_events_back_to_back_leaves_the_lock_free)
{
    struct Case {
        char const* name;
        Clock::duration each;      // one event's transaction
        Clock::duration between;   // the lock free before the next one
        Clock::duration for_how_long;
        std::vector<Clock::duration> pauses_at;  // since the start, at the end of the event that pauses
    };
    Case const cases[] = {
        { "a backlog: a turn after each 1.5 s held", 2ms, 0ms, 3300ms, { 1500ms, 3110ms } },
        { "changes trickling in at 20 a second", 5ms, 45ms, 10s, {} },
        { "a peer's batches with a round trip between", 2ms, 25ms, 5s, {} },
        { "events a few milliseconds apart are one spell", 2ms, 5ms, 2s, { 1500ms } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LockTurns turns;
        auto const start = Clock::time_point {} + 1h;
        auto now = start;
        std::vector<Clock::duration> pauses;
        while (now - start < c.for_how_long) {
            turns.begin(now);
            now += c.each;
            if (auto pause = turns.end(now); pause > Clock::duration::zero()) {
                EXPECT_EQ(pause, 110ms);
                pauses.push_back(now - start);
                now += pause;
            }
            now += c.between;
        }
        EXPECT_EQ(pauses, c.pauses_at);
    }
}

}
}
