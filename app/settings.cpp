#include "settings.h"

#include "base/hex.h"
#include "database/open.h"
#include "platform/data_protection.h"
#include "platform/settings_store.h"

#include <fmt/format.h>

namespace tarnu {

namespace {

Result<std::string> text_entry(SettingsStore& store, std::string_view key, std::string_view missing)
{
    auto value = store.get(std::string(key));
    if (!value || !value->is_string())
        return fail(std::string(missing));
    return value->get<std::string>();
}

}

SettingsStoreOptions application_settings_options()
{
    SettingsStoreOptions options;
    // The database key comes from the salt: a save must never swap it for another one.
    options.write_once_keys = { std::string(KEY_SALT) };
    return options;
}

Result<std::string> settings_get_user_id(SettingsStore& store) { return text_entry(store, KEY_USER_ID, NO_USER_ID); }

Result<std::string> settings_get_organization_id(SettingsStore& store)
{
    return text_entry(store, KEY_ORGANIZATION_ID, NO_ORGANIZATION_ID);
}

Result<std::string> settings_get_auth_token(SettingsStore& store, DataProtection const& protection)
{
    auto stored = TRY(text_entry(store, KEY_AUTH_TOKEN, NO_TOKEN));
    if (!DataProtection::is_protected(stored))
        return stored;  // written before tokens were sealed
    auto token = protection.unprotect(stored);
    if (!token)
        return fail(std::string(NO_TOKEN));
    return std::move(*token);
}

Result<std::string> settings_get_auth_token(SettingsStore& store)
{
    auto stored = TRY(text_entry(store, KEY_AUTH_TOKEN, NO_TOKEN));
    if (!DataProtection::is_protected(stored))
        return stored;
    // Without a usable configuration directory there is no key, so nothing can be read back.
    auto protection = DataProtection::for_current_user();
    if (!protection)
        return fail(std::string(NO_TOKEN));
    return settings_get_auth_token(store, *protection);
}

Result<std::vector<std::uint8_t>> settings_get_salt(SettingsStore& store)
{
    auto text = TRY(text_entry(store, KEY_SALT, NO_SALT));
    return decode_hex(text);
}

Result<std::vector<std::uint8_t>> settings_salt_for_unlock(
    SettingsStore& store, std::filesystem::path const& database_file, bool database_exists)
{
    if (!store.get(std::string(KEY_SALT))) {
        // A file that could not be read may hold the salt: read it again before concluding anything.
        if (store.read_failure())
            TRY(store.save());
    }
    if (store.get(std::string(KEY_SALT)))
        return settings_get_salt(store);
    if (database_exists)
        return fail(fmt::format("{}: {} no longer holds the salt that the database {} was made with", NO_SALT,
            store.path().string(), database_file.string()));
    // A sign-in cut off before its salt was saved (or an older run's store): nothing was made
    // with a salt yet, so this unlock makes the first one.
    TRY(store.save_with({ { std::string(KEY_SALT), encode_hex(generate_salt()) } }));
    return settings_get_salt(store);
}

Result<void> settings_set_db_unlocked(SettingsStore& store, bool unlocked)
{
    store.set(std::string(KEY_DB_UNLOCKED), unlocked);
    return store.save();
}

Result<void> settings_clear_session(SettingsStore& store)
{
    return store.save_with({
        { std::string(KEY_AUTH_TOKEN), std::nullopt },
        { std::string(KEY_ORGANIZATION_ID), std::nullopt },
        { std::string(KEY_DB_UNLOCKED), std::nullopt },
    });
}

}
