// open: the encrypted local database: the key derived from the agent's password, the file and
// directory paths, and the open sequence that hands out configured, migrated connections.
//
// Every connection returned by init_db is keyed, has a 5000 ms busy timeout, enforces foreign
// keys, uses the write-ahead log and is at the current schema version. The caller owns it and
// closes it by dropping it; it belongs to one thread at a time (see sqlite.h).
// Errors are the display texts of the underlying failure. Key material never appears in them.
#pragma once

#include "base/result.h"
#include "base/storage_paths.h"
#include "database/sqlite.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tarnu {

// The database key: 32 bytes of Argon2id output as 64 lowercase hex characters.
using DbKey = std::string;

inline constexpr std::size_t SALT_LENGTH = 16;
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// 16 bytes from the operating system's secure random source. Made once per installation.
std::vector<std::uint8_t> generate_salt();

// Argon2id (19456 KiB, 2 passes, 1 lane, 32 bytes) over the password, salted with the salt's
// unpadded standard Base64 text. Errors: "Failed to encode salt: ..." (more than 48 bytes),
// "Key derivation failed: ..." (e.g. "salt is too short" for 5 bytes or fewer).
// Runs on the caller's thread for a noticeable time and about 19 MiB of memory.
[[nodiscard]] Result<DbKey> derive_db_key(std::string const& password, std::span<std::uint8_t const> salt);

// <base>/data/tarnu-agent.db; creates the "data" directory (0700) first.
// Error: "Failed to create data directory: <cause>".
[[nodiscard]] Result<std::filesystem::path> db_path(StoragePaths const&);

// True when the database file's metadata can be read. Creates nothing, never fails.
bool database_file_exists(StoragePaths const&);

// <base>/data/files/debtors/<debtor_id>, created (0700) with its parents. The id must be a UUID
// text in one of the accepted forms and is used unchanged. Errors: "Invalid debtor_id format: <id>",
// "Failed to create files directory: <cause>", "Failed to create debtor directory: <cause>".
[[nodiscard]] Result<std::filesystem::path> debtor_files_dir(StoragePaths const&, std::string const& debtor_id);

// Opens (creating when missing, mode 0600) and configures the database file, then migrates it.
// A missing file is created whole under a temporary name and renamed into place, so a creation
// that fails leaves no file. An existing file that holds no database (0 bytes, or no tables) is
// refused with a text that names it and is left as it is. Prints its progress lines on the
// progress stream. A wrong key on an existing file fails with "file is not a database" and
// changes nothing. On failure nothing stays open.
[[nodiscard]] Result<Connection> init_db(StoragePaths const&, DbKey const& key);

// Where init_db's progress lines go: standard output unless a host that keeps standard output
// for something else (the headless host's replies) chooses another stream. Any thread.
void set_progress_stream(std::FILE* stream);

// Reads the schema table once; any failure is "Incorrect password".
[[nodiscard]] Result<void> verify_db_key(Connection&);

// Whether the organization key (row 1 of organization_keys) is stored. Error: the database's text.
[[nodiscard]] Result<bool> organization_key_exists(Connection&);

}
