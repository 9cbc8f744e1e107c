// engine_handle: the handle of a running synchronization engine thread.
//
// Owned by the `engine` slot of the application state. Releasing it in any way (destruction,
// replacement) stops the engine first: the thread's stop is requested and the thread joined.
// Thread safety: the status cell is shared with the engine thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tarnu {

// The engine's published state. Error carries the text of the failure it reports.
struct SyncStatus {
    enum class Kind : std::uint8_t { Disabled, Connecting, Pending, Synced, Offline, Error };
    Kind kind { Kind::Connecting };
    std::string error;

    static SyncStatus of(Kind kind) { return { kind, {} }; }
    static SyncStatus failed(std::string text) { return { Kind::Error, std::move(text) }; }
    bool operator==(SyncStatus const&) const = default;
};

// "disabled", "connecting", "pending", "synced", "offline", or "error: " and the text.
inline std::string sync_status_text(SyncStatus const& status)
{
    switch (status.kind) {
    case SyncStatus::Kind::Disabled:
        return "disabled";
    case SyncStatus::Kind::Connecting:
        return "connecting";
    case SyncStatus::Kind::Pending:
        return "pending";
    case SyncStatus::Kind::Synced:
        return "synced";
    case SyncStatus::Kind::Offline:
        return "offline";
    case SyncStatus::Kind::Error:
        return "error: " + status.error;
    }
    return "disabled";
}

struct SyncStatusCell {
    std::mutex mutex;
    SyncStatus status {};
};

inline SyncStatus sync_status_snapshot(SyncStatusCell& cell)
{
    std::lock_guard lock(cell.mutex);
    return cell.status;
}

inline void set_sync_status(SyncStatusCell& cell, SyncStatus status)
{
    std::lock_guard lock(cell.mutex);
    cell.status = std::move(status);
}

struct SyncEngineHandle {
    // First, so a replacement stops and joins the old engine before taking anything else over;
    // the jthread's own move and destruction request the stop and join.
    std::jthread thread;                          // not joinable once joined
    std::shared_ptr<SyncStatusCell> status_cell;  // shared with the engine, which writes it

    // Requests the stop and waits for the thread; the engine's own result is discarded.
    void stop()
    {
        if (!thread.joinable())
            return;
        thread.request_stop();
        thread.join();
    }
};

inline void stop_engine_thread(SyncEngineHandle& handle) { handle.stop(); }

}
