#include "sync/engine.h"

#include "base/stack_wipe.h"
#include "database/commit_signal.h"
#include "sync/dialer.h"
#include "sync/engine_state.h"
#include "sync/listener.h"

#include <type_traits>

namespace tarnu {

namespace {

void run_sync_engine(Engine& engine)
{
    // Any commit in this process may be something a peer lacks: a local change, or an event just
    // taken in from another peer.
    auto subscription = subscribe_to_commits([&engine] { engine.wake_sessions(); });
    std::visit(
        [&](auto const& mode) {
            if constexpr (std::is_same_v<std::decay_t<decltype(mode)>, DialMode>)
                run_dialer(engine, mode);
            else
                run_listener(engine, mode);
        },
        engine.config.mode);
    set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Disabled));
}

}

SyncEngineHandle spawn_sync_engine_thread(Connection db, std::string organization_id, OrganizationKey const& key,
    DeviceId const& device_id, SyncEngineConfig config)
{
    SyncEngineHandle handle;
    handle.status_cell = std::make_shared<SyncStatusCell>();
    auto engine = std::make_shared<Engine>(
        std::move(db), std::move(organization_id), key, device_id, std::move(config), handle.status_cell);
    handle.thread = std::jthread([engine](std::stop_token stop) {
        // The waits and the wire layer poll a flag between reads; the stop request raises it.
        std::atomic<bool> stop_flag { false };
        std::stop_callback raise(stop, [&stop_flag] { stop_flag = true; });
        engine->stop = &stop_flag;
        engine->stop_token = std::move(stop);
        set_busy_wait(engine->db, BUSY_TIMEOUT_MS, WritePriority::Background);
        run_sync_engine(*engine);
        // The key, the token and the sessions' keys passed through this thread's registers and
        // stack, which the C library keeps for the next thread it starts.
        wipe_stack_and_registers();
    });
    return handle;
}

}
