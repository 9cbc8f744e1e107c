#include "login.h"

#include "base/hex.h"
#include "database/open.h"
#include "http/http_client.h"
#include "http/sign_in.h"
#include "platform/data_protection.h"
#include "platform/settings_store.h"
#include "server_url.h"
#include "settings.h"

namespace tarnu {

Result<std::string> login_with(SettingsStore& store, DataProtection const& protection, HttpClient& client,
    std::string const& base_url, std::string const& email, std::string const& password, NewSalt new_salt)
{
    auto session = TRY(http_login(client, base_url, email, password));
    auto sealed = TRY(protection.protect(session.token));

    // One save for the whole session: a sign-in cut off half way must not leave a token that
    // passes the sign-in gate without the salt the password screen needs.
    SettingsChanges changes {
        { std::string(KEY_AUTH_TOKEN), sealed },
        { std::string(KEY_ORGANIZATION_ID), session.organization_id },
        { std::string(KEY_USER_ID), session.user_id },
    };
    // The database key is derived from the salt: it is created once and never replaced,
    // whatever value a later sign-in finds there.
    if (!store.get(std::string(KEY_SALT)) && new_salt == NewSalt::WhenMissing)
        changes.emplace(std::string(KEY_SALT), encode_hex(generate_salt()));
    TRY(store.save_with(changes));
    return std::move(session.token);
}

Result<std::string> login(
    SettingsStore& store, std::string const& email, std::string const& password, std::stop_token stop, NewSalt new_salt)
{
    auto base_url = TRY(organization_server_url());
    auto protection = TRY(DataProtection::for_current_user());
    auto client = build_http_client(sign_in_http_options(stop));
    auto token = login_with(store, protection, *client, base_url, email, password, new_salt);
    if (!token && stop.stop_requested())
        return fail(std::string(SHUTTING_DOWN_TEXT));
    return token;
}

}
