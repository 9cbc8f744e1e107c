// sync_engine_handle: the handle of a running synchronization engine thread.
//
// Owned by the `engine` slot of the application state. Releasing it in any way (destruction,
// replacement) stops the engine first: the stop flag is set and the thread joined.
// Thread safety: the stop flag and the status cell are shared with the engine thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnu {

struct SyncStatusCell {
    std::mutex mutex;
    std::string status { "connecting" };  // "connecting", "pending", "synced", "offline" or "error: ..."
};

struct SyncEngineHandle {
    std::shared_ptr<std::atomic<bool>> stop_flag;    // shared with the engine, which polls it
    std::shared_ptr<SyncStatusCell> status_cell;     // shared with the engine, which writes it
    std::optional<std::thread> join_handle;          // empty once joined

    SyncEngineHandle() = default;
    SyncEngineHandle(SyncEngineHandle&&) = default;
    SyncEngineHandle& operator=(SyncEngineHandle&& other) noexcept
    {
        if (this != &other) {
            stop();
            stop_flag = std::move(other.stop_flag);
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
            stop_flag->store(true);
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
