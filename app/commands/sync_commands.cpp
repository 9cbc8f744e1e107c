// sync_commands: start_sync_engine, stop_sync_engine and sync_engine_status, and the start
// routine that unlock_database shares.
//
// The engine gets a connection of its own; the command layer never holds two AppState slots at
// once, and the engine slot is held while a stopping engine is joined (the engine bounds that).
#include "app/commands/sync_engine_start.h"

#include "app/ipc/command_templates.h"
#include "app/server_url.h"
#include "app/settings.h"
#include "base/utf8.h"
#include "base/wipe.h"
#include "database/change_log.h"
#include "database/open.h"
#include "database/sqlite.h"
#include "sync/engine.h"
#include "sync/enrollment.h"
#include "sync/server_calls.h"

#include <algorithm>
#include <optional>
#include <string>

namespace tarnu {

namespace {

constexpr std::string_view NO_ORGANIZATION_KEY = "Organization key not found. Import an enrollment package first.";

// Looking up the id may also create it, so it runs in a transaction, and the id is handed out only
// after the commit has succeeded. An engine therefore never starts under an id that was not saved.
Result<DeviceId> engine_device_id(Connection& db, std::string const& organization_id)
{
    auto transaction = TRY(Transaction::begin(db));
    auto device = TRY(ensure_device_id(db, organization_id));
    TRY(transaction.commit());
    return device;
}

// Any failure to load the key gives the same reply, which asks for an enrollment package.
Result<OrganizationKey> engine_organization_key(Connection& db)
{
    auto stored = load_organization_key(db);
    if (!stored)
        return fail(std::string(NO_ORGANIZATION_KEY));
    WipeOnExit wipe_stored { *stored };
    // This check must precede the copy, which writes as many bytes as were stored: a longer key
    // would run past the fixed array and a shorter one would leave its tail unset.
    if (stored->size() != OrganizationKey {}.size())
        return fail("Organization key has wrong length");
    OrganizationKey key;
    std::copy(stored->begin(), stored->end(), key.begin());
    return key;
}

// Once the engine is stopped, unregistering this device's endpoint is only an attempt: without a
// token, a server address, an open database or a sync state, the command still replies null.
Result<Reply> stop_sync_engine(CommandCall& call)
{
    TRY(call.state().engine.with([](std::optional<SyncEngineHandle>& slot) {
        // A moved-from optional still counts as holding a value, so the reset is what makes the
        // slot read as empty.
        std::optional<SyncEngineHandle> handle = std::move(slot);
        slot.reset();
        if (handle)
            stop_engine_thread(*handle);
    }));
    auto token = settings_get_auth_token(call.settings());
    if (!token)
        return Reply(nullptr);
    WipeOnExit wipe_token { *token };
    auto base_url = organization_server_url();
    if (!base_url)
        return Reply(nullptr);
    (void)call.state().connection.with([&](std::optional<Connection>& slot) {
        if (!slot)
            return;
        // A failed read and an absent state both become nullopt, and either one skips the
        // unregistering.
        auto state = read_sync_state(*slot).value_or(std::nullopt);
        if (!state)
            return;
        unregister_endpoint(*base_url, *token, state->device_id);
    });
    return Reply(nullptr);
}

// Replies "disabled" both when no engine is stored and when the handle has no status cell;
// otherwise the text comes from a snapshot of that cell.
Result<std::string> sync_engine_status(CommandCall& call)
{
    return call.state().engine.with([](std::optional<SyncEngineHandle>& slot) -> std::string {
        if (!slot || !slot->status_cell)
            return "disabled";
        return sync_status_text(sync_status_snapshot(*slot->status_cell));
    });
}

}

// Gathers all that the engine needs before spawning its thread, so a missing key, setting or
// address ends the start with the engine slot untouched. The database is opened a second time
// here, and that connection goes to the engine.
Result<void> launch_sync_engine(CommandCall& call, std::optional<std::string> manual_override)
{
    // The listener opens a connection per session: the engine keeps its own copy of the key
    // text, wiped when the engine is done with it.
    auto key_text = TRY(call.state().db_key.with([](std::optional<std::string>& slot) -> Result<std::shared_ptr<std::string>> {
        if (!slot)
            return fail(std::string(DATABASE_NOT_UNLOCKED));
        // The deleter wipes the text when the last owner lets go. In listen mode the config's
        // open_connection shares ownership; in dial mode this function is the only owner, so the
        // text is wiped on return.
        return std::shared_ptr<std::string>(new std::string(*slot), [](std::string* text) {
            wipe_bytes(text->data(), text->size());
            delete text;
        });
    }));
    // Refuses a second start before any settings are read or a connection is opened. The slot is
    // released again afterwards, so the final store has to allow for a handle already there.
    TRY(call.state().engine.with([](std::optional<SyncEngineHandle>& slot) -> Result<void> {
        if (slot)
            return fail("Sync engine is already running");
        return {};
    }));
    auto token = TRY(settings_get_auth_token(call.settings()));
    WipeOnExit wipe_token { token };
    auto organization_id = TRY(settings_get_organization_id(call.settings()));
    auto db = TRY(init_db(call.storage(), *key_text));
    auto device_id = TRY(engine_device_id(db, organization_id));
    auto key = TRY(engine_organization_key(db));
    auto base_url = TRY(organization_server_url());
    // A blank override such as "  " counts as none given.
    if (manual_override && trim_white_space(*manual_override).empty())
        manual_override.reset();

    auto emit = call.context().emit;
    SyncEngineConfig config;
    // The callback holds its own copy of emit because it is kept in the config beyond this call,
    // and it does nothing when emit is empty.
    config.on_change = [emit] {
        if (emit)
            emit("connector-sync", nullptr);
    };
    auto const& listen = call.context().sync_listen;
    // The presence of a listener alone picks the mode; the manual override is passed on only when
    // dialing.
    if (listen.listener) {
        config.mode = ListenMode { token, listen.address, base_url, device_id_hex(device_id), listen.listener };
        // Storage is captured by value and the key text by shared ownership, so later sessions can
        // open connections after this call has returned.
        config.open_connection = [storage = call.storage(), key_text] { return init_db(storage, *key_text); };
    } else {
        config.mode = DialMode { token, device_id_hex(device_id), base_url, std::move(manual_override) };
    }
    auto handle = spawn_sync_engine_thread(std::move(db), organization_id, key, device_id, std::move(config));
    return call.state().engine.with([&](std::optional<SyncEngineHandle>& slot) {
        slot.reset();  // a handle that appeared meanwhile is stopped, not lost
        slot.emplace(std::move(handle));
    });
}

void register_sync_commands(Dispatcher& dispatcher)
{
    dispatcher.add("start_sync_engine",
        plain_command(args(optional_text("manualOverride")),
            [](CommandCall& call, std::optional<std::string> const& manual_override) -> Result<std::nullptr_t> {
                TRY(launch_sync_engine(call, manual_override));
                return nullptr;
            }));
    // Added without a wrapper, since it takes the call itself and builds its own Reply.
    dispatcher.add("stop_sync_engine", stop_sync_engine);
    dispatcher.add("sync_engine_status", plain_command(args(), sync_engine_status));
}

}
