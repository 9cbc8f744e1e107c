// session_commands: the sign-in and password gates of the page and the end of a session:
// get_salt, get_organization_id, get_auth_token, database_exists, unlock_database,
// is_database_unlocked, logout. (The enrollment gate is in enrollment_commands.cpp.)
//
// unlock_database is the only command that opens the database and logout the only one that
// closes it. Both take the AppState slots one at a time, never two at once. An unlock stands on
// the database it opened (a settings file it cannot update costs only "db_unlocked"); a logout
// stands on the settings file (one it cannot update leaves the session as it was).
#include "app/commands/sync_engine_start.h"
#include "app/ipc/command_templates.h"
#include "app/settings.h"
#include "base/timestamps.h"
#include "base/wipe.h"
#include "database/open.h"
#include "delivery/send_safety.h"
#include "records/documents.h"

#include <cstdio>
#include <optional>
#include <string>

namespace tarnu {

namespace {

Result<Reply> unlock_database(CommandCall& call)
{
    auto password = TRY(call.args().text("password"));
    auto const database_file = call.storage().data_dir() / call.storage().db_file_name;
    auto salt = TRY(settings_salt_for_unlock(call.settings(), database_file, database_file_exists(call.storage())));
    WipeOnExit wipe_password { password };
    auto key = derive_db_key(password, salt);
    if (!key)
        return fail("Key derivation failed: " + key.error());
    WipeOnExit wipe_key { *key };  // what is left of it once the store has taken it
    auto opened = TRY(init_db(call.storage(), *key));
    if (auto verified = verify_db_key(opened); !verified)
        return fail(verified.error());  // `opened` closes as it goes out of scope

    TRY(call.state().connection.with([&](std::optional<Connection>& slot) {
        slot.reset();  // the previous connection closes before the new one takes its place
        slot.emplace(std::move(opened));
    }));
    TRY(call.state().db_key.with([&](std::optional<std::string>& slot) {
        if (slot)
            wipe_bytes(slot->data(), slot->size());
        slot = std::move(*key);
    }));
    // Nothing reads the flag: a disk too full or read-only to save it must not keep the agent
    // from the cases the database just opened.
    if (auto saved = settings_set_db_unlocked(call.settings(), true); !saved)
        std::fprintf(stderr, "unlock: db_unlocked not saved: %s\n", saved.error().c_str());

    // Sends run one at a time on the command thread, so an attempt still in progress now was cut
    // off by an earlier run between the provider's answer and its outcome record: it may have
    // reached the debtor and must wait for the agent's confirmation. A failure here must not
    // keep the agent out.
    TRY(call.state().connection.with([](std::optional<Connection>& slot) {
        if (!slot)
            return;
        auto sweep = mark_interrupted_attempts_uncertain(*slot, now_utc());
        if (!sweep) {
            std::fprintf(stderr, "unlock: interrupted sends not marked uncertain: %s\n",
                send_safety_error_debug(sweep.error()).c_str());
            return;
        }
        for (auto const& [attempt_id, error] : sweep->failed)
            std::fprintf(stderr, "unlock: interrupted send %s not marked uncertain: %s\n", attempt_id.c_str(),
                send_safety_error_debug(error).c_str());
    }));

    auto enrolled = TRY(call.state().connection.with([&call](std::optional<Connection>& slot) -> Result<bool> {
        if (!slot)
            return fail(std::string(DATABASE_NOT_UNLOCKED));
        // Files a crash left without their document row; a failing sweep does not stop the unlock.
        if (auto swept = remove_orphan_documents(*slot, call.storage()); !swept)
            std::fprintf(stderr, "Failed to remove leftover document files: %s\n", swept.error().c_str());
        // A failing check counts as not enrolled.
        return organization_key_exists(*slot).value_or(false);
    }));
    if (enrolled) {
        if (auto started = launch_sync_engine(call, std::nullopt); !started)
            std::fprintf(stderr, "auto-start sync engine: %s\n", started.error().c_str());
    }
    return Reply(nullptr);
}

Result<Reply> logout(CommandCall& call)
{
    auto& state = call.state();
    // The session ends on disk first: when that save fails, the agent stays signed in and
    // unlocked, as the next start would find them.
    TRY(settings_clear_session(call.settings()));
    // The engine is stopped (its thread joined) while the engine slot is held.
    TRY(state.engine.with([](std::optional<SyncEngineHandle>& slot) {
        std::optional<SyncEngineHandle> handle = std::move(slot);
        slot.reset();
        if (handle)
            stop_engine_thread(*handle);
    }));
    TRY(state.connection.with([](std::optional<Connection>& slot) { slot.reset(); }));
    TRY(state.db_key.with([](std::optional<std::string>& slot) {
        if (slot)
            wipe_bytes(slot->data(), slot->size());
        slot.reset();
    }));
    return Reply(nullptr);
}

}

void register_session_commands(Dispatcher& dispatcher)
{
    dispatcher.add("get_salt", plain_command(args(), [](CommandCall& call) -> Result<Reply> {
        auto salt = TRY(settings_get_salt(call.settings()));
        return bytes_reply(salt);
    }));
    dispatcher.add("get_organization_id",
        plain_command(args(), [](CommandCall& call) { return settings_get_organization_id(call.settings()); }));
    dispatcher.add("get_auth_token",
        plain_command(args(), [](CommandCall& call) { return settings_get_auth_token(call.settings()); }));
    dispatcher.add("database_exists",
        plain_command(args(), [](CommandCall& call) { return database_file_exists(call.storage()); }));
    // The Settings screen shows where this device keeps its data; no database is needed.
    dispatcher.add(
        "get_app_data_dir", plain_command(args(), [](CommandCall& call) { return call.storage().base_dir.string(); }));
    dispatcher.add("unlock_database", unlock_database);
    dispatcher.add("is_database_unlocked", [](CommandCall& call) -> Result<Reply> {
        return call.state().connection.with([](std::optional<Connection>& slot) { return Reply(slot.has_value()); });
    });
    dispatcher.add("logout", logout);
}

}
