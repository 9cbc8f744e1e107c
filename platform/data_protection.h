// data_protection: per-user protection of the session token kept in the settings file.
//
// A value is sealed with XChaCha20-Poly1305 under a random 32-byte key kept in a 0600 file of
// the user's configuration directory ("data-protection.key"); the associated data names the
// operating-system user and the machine (/etc/machine-id), so a settings file copied to another
// user or machine cannot be read back. The sealed form is the text PROTECTED_PREFIX followed by
// Base64 of nonce and ciphertext; a value without the prefix is a plain (legacy) token.
// Thread safety: objects are immutable after construction; any thread may use them. Creating
// the key file concurrently from several threads or processes yields one key.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view PROTECTED_PREFIX = "tarnu-protected:v1:";

class DataProtection {
public:
    // Protection for this user on this machine: the key file in app_config_dir(), associated
    // data from getuid() and /etc/machine-id. Fails with the configuration directory's text.
    [[nodiscard]] static Result<DataProtection> for_current_user();

    // Any key file and associated data (tests give another user's or machine's view).
    DataProtection(std::filesystem::path key_file, std::string associated_data);

    // The sealed text. Creates the key file (and its directory, 0700) when missing. Errors:
    // "Failed to protect data: {cause}" (the secret is never part of it).
    [[nodiscard]] Result<std::string> protect(std::string_view secret) const;

    // The secret back from a sealed text; nullopt when it cannot be read back here (no key
    // file, other key, other user or machine, damaged text). Never creates the key file.
    std::optional<std::string> unprotect(std::string_view sealed) const;

    static bool is_protected(std::string_view value) { return value.starts_with(PROTECTED_PREFIX); }

    std::filesystem::path const& key_file() const { return m_key_file; }

private:
    std::filesystem::path m_key_file;
    std::string m_associated_data;
};

// "uid:<uid>;machine:<machine id>" for this process (machine id empty when unavailable).
std::string current_user_associated_data();

}
