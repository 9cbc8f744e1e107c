#include "settings.h"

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

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The character in single quotes, a quote or backslash escaped with a backslash; other bytes
// that are not printable ASCII are shown as \x escapes.
std::string quoted_character(std::string_view text, std::size_t position)
{
    unsigned char const c = static_cast<unsigned char>(text[position]);
    if (c == '\'' || c == '\\')
        return fmt::format("'\\{}'", static_cast<char>(c));
    if (c >= 0x20 && c < 0x7f)
        return fmt::format("'{}'", static_cast<char>(c));
    if (c >= 0x80) {
        // A whole UTF-8 sequence starting here is shown as the character it encodes.
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (length > 1 && position + length <= text.size()) {
            bool continuation = true;
            for (std::size_t i = 1; i < length; ++i)
                continuation = continuation && (static_cast<unsigned char>(text[position + i]) & 0xc0) == 0x80;
            if (continuation)
                return fmt::format("'{}'", text.substr(position, length));
        }
    }
    switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: return fmt::format("'\\x{:02x}'", c);
    }
}

}

SettingsStoreOptions application_settings_options()
{
    SettingsStoreOptions options;
    // The database key comes from the salt: a save must never swap it for another one.
    options.write_once_keys = { std::string(KEY_SALT) };
    return options;
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return fail("Odd number of digits");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const high = hex_value(text[i]);
        if (high < 0)
            return fail(fmt::format("Invalid character {} at position {}", quoted_character(text, i), i));
        int const low = hex_value(text[i + 1]);
        if (low < 0)
            return fail(fmt::format("Invalid character {} at position {}", quoted_character(text, i + 1), i + 1));
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string encode_hex(std::vector<std::uint8_t> const& bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

Result<std::string> settings_get_user_id(SettingsStore& store)
{
    return text_entry(store, KEY_USER_ID, NO_USER_ID);
}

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

Result<void> settings_set_db_unlocked(SettingsStore& store, bool unlocked)
{
    store.set(std::string(KEY_DB_UNLOCKED), unlocked);
    return store.save();
}

Result<void> settings_clear_session(SettingsStore& store)
{
    store.remove(std::string(KEY_AUTH_TOKEN));
    store.remove(std::string(KEY_ORGANIZATION_ID));
    store.remove(std::string(KEY_DB_UNLOCKED));
    return store.save();
}

}
