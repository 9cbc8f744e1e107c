// app_state: what the agent has unlocked and started in this run.
//
// Three independent slots, each an optional value behind its own mutex. A command holds at
// most one slot at a time. A slot whose holder ended abnormally (an exception unwound through
// Slot::with) is poisoned for the rest of the run: every later lock fails with
// POISONED_LOCK and the value is not used again.
// Thread safety: every access goes through Slot::with, from any thread.
#pragma once

#include "base/result.h"
#include "database/sqlite.h"
#include "sync/engine_handle.h"

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace tarnu {

inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

template <typename T> class Slot {
public:
    // Runs body(std::optional<T>&) under the lock and returns what it returns, wrapped in a
    // Result (a body returning Result<U> is passed through as Result<U>).
    template <typename Body> auto with(Body&& body)
    {
        using Returned = std::invoke_result_t<Body, std::optional<T>&>;
        using Out = std::conditional_t<is_result<Returned>::value, Returned, Result<Returned>>;
        std::unique_lock lock(m_mutex);
        if (m_poisoned)
            return Out(fail(std::string(POISONED_LOCK)));
        PoisonOnUnwind guard { m_poisoned };
        if constexpr (std::is_void_v<Returned>) {
            body(m_value);
            guard.dismiss();
            return Out();
        } else {
            Out out(body(m_value));
            guard.dismiss();
            return out;
        }
    }

    bool is_poisoned()
    {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

private:
    template <typename U> struct is_result : std::false_type {
    };
    template <typename U> struct is_result<Result<U>> : std::true_type {
    };

    struct PoisonOnUnwind {
        bool& poisoned;
        bool armed { true };
        void dismiss() { armed = false; }
        ~PoisonOnUnwind()
        {
            if (armed)
                poisoned = true;
        }
    };

    std::mutex m_mutex;
    std::optional<T> m_value;
    bool m_poisoned { false };
};

struct AppState {
    Slot<Connection> connection;    // the open encrypted database (the UI's connection)
    Slot<std::string> db_key;       // the database key text, 64 lowercase hex characters
    Slot<SyncEngineHandle> engine;  // the running synchronization engine
};

}
