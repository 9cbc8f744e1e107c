// engine_handle: the handle of a running synchronization engine thread.
//
// Owned by the `engine` slot of the application state. Releasing it in any way (destruction,
// replacement) stops the engine first: the stop flag is set and the thread joined.
// Thread safety: the stop flag and the status cell are shared with the engine thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
    case SyncStatus::Kind::Disabled: return "disabled";
    case SyncStatus::Kind::Connecting: return "connecting";
    case SyncStatus::Kind::Pending: return "pending";
    case SyncStatus::Kind::Synced: return "synced";
    case SyncStatus::Kind::Offline: return "offline";
    case SyncStatus::Kind::Error: return "error: " + status.error;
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
    std::shared_ptr<std::atomic<bool>> stop_flag;    // shared with the engine, which polls it
    std::stop_source stop_source;                    // requested with the flag; ends HTTP calls
    std::shared_ptr<SyncStatusCell> status_cell;     // shared with the engine, which writes it
    std::optional<std::thread> join_handle;          // empty once joined

    SyncEngineHandle() = default;
    SyncEngineHandle(SyncEngineHandle&&) = default;
    SyncEngineHandle& operator=(SyncEngineHandle&& other) noexcept
    {
        if (this != &other) {
            stop();
            stop_flag = std::move(other.stop_flag);
            stop_source = std::move(other.stop_source);
            status_cell = std::move(other.status_cell);
            join_handle = std::move(other.join_handle);
        }
        return *this;
    }
    ~SyncEngineHandle() { stop(); }

    // Sets the stop flag and waits for the thread; the engine's own result is discarded.
    void stop()
    {
        if (stop_flag)
            stop_flag->exchange(true);
        stop_source.request_stop();
        if (join_handle) {
            if (join_handle->joinable())
                join_handle->join();
            join_handle.reset();
        }
    }
};

inline void stop_engine_thread(SyncEngineHandle& handle)
{
    handle.stop();
}

}
