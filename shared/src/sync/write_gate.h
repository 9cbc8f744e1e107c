// write_gate: one writer of the engine's at a time, served in the order they came.
//
// The sessions of a listening device write the same file on connections of their own; the gate
// keeps them from waiting on SQLite's lock through its busy handler. A session taking in a long
// batch holds it for a short slice of events at a time, so the others, and the recording of an
// acknowledgement in particular, wait a slice rather than a whole batch: a hub keeps forwarding
// while it takes events in. Being first come first served, a slice's end lets the next one in
// even when the holder wants the gate again at once.
// Thread safety: lock and unlock from any thread; `turns` only while holding the gate.
#pragma once

#include "sync/lock_turns.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnu {

class WriteGate {
public:
    void lock()
    {
        std::unique_lock lock(m_mutex);
        auto const ticket = m_next++;
        m_turn.wait(lock, [&] { return m_serving == ticket; });
    }

    void unlock()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_serving;
        }
        m_turn.notify_all();
    }

    // The write lock's turns for other writers, kept across every holder of the gate: events
    // taken in one after another by several sessions hold the lock back to back all the same.
    LockTurns turns;

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next { 0 };
    std::uint64_t m_serving { 0 };
};

}
