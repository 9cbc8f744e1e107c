// sync_engine_start: the synchronization start shared by unlock_database and start_sync_engine.
#pragma once

#include "app/ipc/dispatcher.h"
#include "base/result.h"

#include <optional>
#include <string>

namespace tarnu {

// Starts the engine for the unlocked database and the signed-in organization and keeps its
// handle in the engine slot. A blank override counts as none. Errors: "Database not unlocked",
// "Sync engine is already running", the settings' texts, the database's texts, "Organization
// key not found. Import an enrollment package first.", "Organization key has wrong length".
[[nodiscard]] Result<void> launch_sync_engine(CommandCall&, std::optional<std::string> manual_override);

}
