// schema: the numbered steps that bring a database to the current schema.
//
// The schema version is the header's user_version. Each step runs in its own transaction and
// sets its version last, so a step either commits completely or leaves no trace; a failing step
// ends the run with its text and earlier steps stay committed.
// Runs on the connection being opened, before anyone else uses it.
#pragma once

#include "base/result.h"
#include "database/open.h"

#include <string_view>

namespace tarnu {

// The number of the last step.
extern int const CURRENT_SCHEMA_VERSION;

// Runs every step above the stored version, up to the current one.
[[nodiscard]] Result<void> run_migrations(Connection&);

// Runs the steps above the stored version up to `last_step` only. For building fixtures at an
// older schema version (tests); run_migrations is this with CURRENT_SCHEMA_VERSION.
[[nodiscard]] Result<void> run_migrations_through(Connection&, int last_step);

// Whether the communications table has a column of exactly this name (case-sensitive).
[[nodiscard]] Result<bool> column_exists(Connection&, std::string_view column_name);

// The stored user_version, or the database's text.
[[nodiscard]] Result<int> schema_version(Connection&);

}
