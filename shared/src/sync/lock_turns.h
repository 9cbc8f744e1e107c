// lock_turns: when the intake, which takes each received event in a transaction of its own,
// leaves the write lock free for a while so that other writers get their turn.
//
// A writer waiting for the lock through SQLite's busy handler looks again at most every 100 ms
// once it has waited a while. Events committed back to back leave the lock free only for
// microseconds between them, so after holding it for `hold_budget` the intake leaves it free
// for `free_turn`, longer than one such look: a waiting write gets its turn within about the
// budget, far inside its busy timeout. Events that come with the lock free for at least
// `free_gap` before them (a peer's changes trickling in) hold it in short spells that leave any
// waiter its turn: each starts a new budget, so a live change is never held up for a turn
// nobody needs.
// Thread safety: none; one per thread that takes events in.
#pragma once

#include <chrono>

namespace tarnu {

struct LockTurnLimits {
    std::chrono::milliseconds hold_budget { 1500 };
    std::chrono::milliseconds free_turn { 110 };
    std::chrono::milliseconds free_gap { 20 };
};

class LockTurns {
public:
    using Clock = std::chrono::steady_clock;

    explicit LockTurns(LockTurnLimits limits = {})
        : m_limits(limits)
    {
    }

    // An event's transaction begins.
    void begin(Clock::time_point now)
    {
        if (now - m_released >= m_limits.free_gap)
            m_writing_since = now;
    }

    // It ended (committed or not); returns how long to leave the lock free before the next one
    // (zero: go on at once).
    Clock::duration end(Clock::time_point now)
    {
        m_released = now;
        if (now - m_writing_since < m_limits.hold_budget)
            return Clock::duration::zero();
        m_released = now + m_limits.free_turn - m_limits.free_gap;  // the next event starts afresh
        return m_limits.free_turn;
    }

private:
    LockTurnLimits m_limits;
    Clock::time_point m_writing_since {};
    Clock::time_point m_released {};
};

}
