// settings_store: the key-value settings file ("settings.dat") that holds the session outside
// the encrypted database.
//
// One store per file per run: every open of the same path returns the same store while any
// holder keeps it (the application core holds its store for the whole run). The first open
// removes the temporary files that saves cut off by a crash left beside the file, then loads
// it; a missing file, or one that cannot be read or parsed as a JSON object, gives an empty
// store.
//
// Content that reads but does not parse (not a JSON object, not a regular file, larger than
// MAX_SETTINGS_FILE_BYTES, nested deeper than MAX_SETTINGS_DEPTH) is never overwritten: before
// the next save it is moved aside to "<name>.corrupt-<UTC time>" (losing the salt would lock the
// agent out). A file that cannot be opened or read (an I/O error, a refused permission) may hold
// the salt all the same: it is never moved or written, and every save fails with "Failed to
// read {path}: {cause}" until the file reads again, when the save takes its contents in.
//
// A save re-reads the file and writes it with this store's own changes (sets and removals
// since the last save) applied on top, so a key that this store did not change keeps what is
// on disk (another writer's sign-out is not undone). A write-once key present on disk is never
// replaced or removed by a save; the store then takes the value on disk.
//
// Changes schedule an automatic save 100 ms later; each further change restarts the wait, and an
// explicit save cancels the pending one. Failures of automatic saves are not reported.
// save_all_stores() writes every open store; it runs at process exit (registered at the first
// open) and start-up code may call it when the application ends.
//
// The file is UTF-8 JSON, pretty-printed with two-blank indents and no final line break; an
// empty store is "{}". It is written atomically (temporary file, fsync, rename), mode 0600, its
// directory created 0700 when missing.
//
// Thread safety: every member may be called from any thread; each get, set, remove and save is
// atomic with respect to the others. Sequences of calls are not.
#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.dat";

inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_SETTINGS_DEPTH = 128;  // nested objects and arrays

// Only the first open of a path applies its options.
struct SettingsStoreOptions {
    // Delay of the automatic save after the last change.
    std::chrono::milliseconds save_delay { 100 };
    // Keys that, once on disk, no save replaces or removes.
    std::vector<std::string> write_once_keys {};
};

// Sets (a value) and removals (nullopt), by key.
using SettingsChanges = std::map<std::string, std::optional<nlohmann::json>>;

class SettingsStore {
public:
    // The store of `file` (shared within the run). Never fails: the file is read as described above.
    static std::shared_ptr<SettingsStore> open(std::filesystem::path const& file, SettingsStoreOptions = {});

    // The store "settings.dat" in the application data directory; fails with the data
    // directory's error text ("Failed to resolve app data dir: ...").
    [[nodiscard]] static Result<std::shared_ptr<SettingsStore>> open_default();

    // A pending automatic save is carried out before the store goes away.
    ~SettingsStore();
    SettingsStore(SettingsStore const&) = delete;
    SettingsStore& operator=(SettingsStore const&) = delete;

    // A copy of the value; nullopt when the key is absent (a stored null is a present value).
    std::optional<nlohmann::json> get(std::string const& key) const;

    // Replaces any earlier value and schedules an automatic save.
    void set(std::string const& key, nlohmann::json value);

    // Removes the key; reports whether it was there (only then is a save scheduled).
    bool remove(std::string const& key);

    // Writes the whole store now and cancels the pending automatic save. Errors: "Failed to
    // create directory ...", "Failed to read ...", "Failed to move aside unreadable settings
    // file ...", "Failed to write ..." (the directory sync included: a rename that may not
    // survive a crash is a failed save).
    [[nodiscard]] Result<void> save();

    // Applies `changes` and saves them in one write with everything pending. When that save
    // fails, neither the file nor this store take `changes` (a get still answers as before);
    // other pending changes stay pending. The save's errors.
    [[nodiscard]] Result<void> save_with(SettingsChanges const& changes);

    // The "Failed to read ..." text while the file could not be read (at the first open or the
    // last save); nullopt once it was read.
    std::optional<std::string> read_failure() const;

    std::filesystem::path const& path() const;

    struct State;

private:
    SettingsStore(std::filesystem::path file, SettingsStoreOptions);
    std::unique_ptr<State> m_state;  // contents, lock and the saver thread
};

// Saves every store that is open in this run; failures are ignored. Safe to call more than once.
void save_all_stores();

}
