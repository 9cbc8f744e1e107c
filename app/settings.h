// settings: the session keys in the settings store and the six operations on them.
//
// Keys: "auth_token" (the session token, sealed by data_protection), "organization_id",
// "user_id", "salt" (32 lowercase hex characters, created once: by the sign-in, or by the first
// unlock of a store whose sign-in was cut off before it), "db_unlocked".
// Errors are the exact texts below, or the store's own error text unchanged.
// Thread safety: as the store's; no AppState lock is taken.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

class SettingsStore;
class DataProtection;
struct SettingsStoreOptions;

inline constexpr std::string_view KEY_AUTH_TOKEN = "auth_token";
inline constexpr std::string_view KEY_ORGANIZATION_ID = "organization_id";
inline constexpr std::string_view KEY_USER_ID = "user_id";
inline constexpr std::string_view KEY_SALT = "salt";
inline constexpr std::string_view KEY_DB_UNLOCKED = "db_unlocked";

inline constexpr std::string_view NO_USER_ID = "No user ID found";
inline constexpr std::string_view NO_ORGANIZATION_ID = "No organization ID found";
inline constexpr std::string_view NO_TOKEN = "No token found";
inline constexpr std::string_view NO_SALT = "No salt found";

// The stored text exactly as stored (an empty text included); "No user ID found" when absent
// or not a JSON string.
[[nodiscard]] Result<std::string> settings_get_user_id(SettingsStore&);
// As above for "organization_id": "No organization ID found".
[[nodiscard]] Result<std::string> settings_get_organization_id(SettingsStore&);
// The session token, unsealed; a plain token is returned unchanged. "No token found" when
// absent, not a string, or sealed for another user, machine or key.
[[nodiscard]] Result<std::string> settings_get_auth_token(SettingsStore&);
[[nodiscard]] Result<std::string> settings_get_auth_token(SettingsStore&, DataProtection const&);
// The salt bytes decoded from hex: "No salt found", "Odd number of digits",
// "Invalid character 'x' at position N".
[[nodiscard]] Result<std::vector<std::uint8_t>> settings_get_salt(SettingsStore&);
// The salt for an unlock. With none stored: the store's "Failed to read ..." while the file
// cannot be read; with a database file, "No salt found: " and a text that names the settings
// file and the database; with neither, a new salt, saved first (the store's error text when
// that save fails).
[[nodiscard]] Result<std::vector<std::uint8_t>> settings_salt_for_unlock(
    SettingsStore&, std::filesystem::path const& database_file, bool database_exists);
// Sets "db_unlocked" and saves; the store's error text on a failed save (the value stays set).
[[nodiscard]] Result<void> settings_set_db_unlocked(SettingsStore&, bool unlocked);
// Removes "auth_token", "organization_id" and "db_unlocked" (keeps "user_id" and "salt") in one
// save; when it fails the store keeps them too.
[[nodiscard]] Result<void> settings_clear_session(SettingsStore&);

// The options of the application's own store: "salt", once on disk, is never replaced by a save.
SettingsStoreOptions application_settings_options();

}
