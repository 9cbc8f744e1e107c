/*
 * Connects a program without a window to the application's commands: it passes requests through
 * the page bridge, adds test-only commands and formats replies and events as JSON text.
 * Host::handle gives a command to the bridge, whose callback goes on to Application::invoke.
 * reply_line and event_text build the text that goes back out. scan_request_id works apart from
 * that path: it recovers the id from request text that need not be valid as a whole, so that an
 * answer can still name its request.
 */
#include "host.h"

#include "app/ipc/command_templates.h"
#include "app/ipc/record_tables.h"
#include "base/timestamps.h"
#include "base/uuid.h"
#include "json/json_text.h"
#include "platform/app_context.h"
#include "platform/page_bridge.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tarnu::headless {

namespace {

// A forward-only reader over a request text that may be broken further on. It never recurses,
// so no nesting in the text can exhaust the stack.
class RequestScanner {
public:
    explicit RequestScanner(std::string_view text)
        : m_text(text)
    {
    }

    std::size_t position() const { return m_at; }

    void skip_blanks()
    {
        while (m_at < m_text.size()
            && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\r' || m_text[m_at] == '\n'))
            ++m_at;
    }

    // Blanks are skipped even when the wanted character is not there; the character itself is
    // consumed only on a match.
    bool take(char wanted)
    {
        skip_blanks();
        if (m_at < m_text.size() && m_text[m_at] == wanted) {
            ++m_at;
            return true;
        }
        return false;
    }

    // A string token, quotes included, escapes left as they are.
    std::optional<std::string_view> string_token()
    {
        skip_blanks();
        if (m_at >= m_text.size() || m_text[m_at] != '"')
            return std::nullopt;
        std::size_t const start = m_at++;
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c == '\\') {
                // Steps over the escaped character too, so an escaped quote does not end the
                // token. After a backslash at the very end the position lies past the text, the
                // loop stops and the token counts as unfinished.
                m_at += 2;
            } else if (c == '"') {
                ++m_at;
                // m_at already stands behind the closing quote, so the view includes both quotes.
                return m_text.substr(start, m_at - start);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                // JSON forbids raw control characters in strings. Without the cast, bytes from
                // 0x80 up could be negative and would be rejected as well.
                return std::nullopt;
            } else {
                ++m_at;
            }
        }
        return std::nullopt;
    }

    // Passes over one value, stopping before the ',' or '}' that follows it.
    bool skip_value()
    {
        skip_blanks();
        // Counts open braces and brackets together, without checking that the kinds match. For
        // {"a":[1]} it goes 1, 2, 1, 0 and stops right behind the last brace. Brackets inside
        // strings do not count, since string_token passes over those whole.
        std::size_t depth = 0;
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c == '"') {
                if (!string_token())
                    return false;
                if (depth == 0)
                    return true;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++m_at;
            } else if (c == '}' || c == ']') {
                // At depth 0 this bracket belongs to the enclosing object, as in "7}", so it ends
                // the value and is left for the caller.
                if (depth == 0)
                    return true;
                ++m_at;
                if (--depth == 0)
                    return true;
            } else if (c == ',' && depth == 0) {
                return true;
            } else {
                ++m_at;
            }
        }
        // The text ended inside the value. This also holds for a bare number: in {"id":7 the
        // digits might have gone on, so the 7 is not trusted.
        return false;
    }

private:
    // A view only, so the text must outlive the scanner.
    std::string_view m_text;
    std::size_t m_at { 0 };
};

}

// Walks the top-level members in order and stops at the first "id", whatever follows it:
// {"id":7,"args":[ gives 7. An "id" nested in another member is not seen, because skip_value
// passes over that member's whole value. If the text breaks before the id is complete, the result
// is nullopt.
std::optional<nlohmann::json> scan_request_id(std::string_view text)
{
    RequestScanner scanner(text);
    if (!scanner.take('{'))
        return std::nullopt;
    for (;;) {
        auto const key = scanner.string_token();
        if (!key || !scanner.take(':'))
            return std::nullopt;
        scanner.skip_blanks();
        std::size_t const start = scanner.position();
        if (!scanner.skip_value())
            return std::nullopt;
        // The token still has its quotes and escapes, so a key that spells these letters with
        // escapes does not match.
        if (*key == "\"id\"") {
            auto id = nlohmann::json::parse(text.substr(start, scanner.position() - start), nullptr, false);
            // Rejects text that is no JSON value, as well as objects and arrays. A null id is
            // accepted and comes back as JSON null, which is not the same as nullopt.
            if (id.is_discarded() || id.is_structured())
                return std::nullopt;
            return id;
        }
        if (!scanner.take(','))
            return std::nullopt;
    }
}

// The dialog callback keeps a reference to app, so the application must outlive the host. It calls
// done directly with what open_file_dialog returns.
Host::Host(Application& app)
    : m_app(app)
    , m_bridge(main_window_grants(),
          [&app](nlohmann::json const& options, std::function<void(Result<nlohmann::json>)> done) {
              done(app.context().open_file_dialog(options));
          })
{
}

void Host::handle(std::string command, nlohmann::json args, ReplyCallback reply, std::shared_ptr<ReplyStream> stream)
{
    // The callback refers to the parameter stream and moves it out, so it may run only before this
    // function returns, and only the first call gets the stream.
    m_bridge.handle(std::move(command), std::move(args), std::move(reply),
        [this, &stream](std::string name, nlohmann::json own_args, PageReply own_reply) {
            return m_app.invoke(CommandRequest { std::move(name), std::move(own_args), false, std::move(stream) },
                std::move(own_reply));
        });
}

void install_test_dialog(Application& app)
{
    app.set_file_dialog([](nlohmann::json const&) -> Result<nlohmann::json> {
        // Read each time a dialog is asked for, not at installation. An unset variable gives JSON
        // null instead of an error.
        char const* path = std::getenv("TARNU_TEST_DIALOG_PATH");
        if (!path)
            return nlohmann::json(nullptr);
        return nlohmann::json(path);
    });
}

bool test_hooks_enabled()
{
    char const* value = std::getenv("TARNU_TEST_HOOKS");
    // Only the exact text "1" turns the hooks on; unset, "0" or "true" leave them off.
    return value && std::string_view(value) == "1";
}

void register_test_hooks(Dispatcher& dispatcher)
{
    dispatcher.add("__test_emit", [](CommandCall& call) -> Result<Reply> {
        auto event = TRY(call.args().text("event"));
        nlohmann::json payload = nullptr;
        if (auto const* given = call.args().find("payload"))
            payload = *given;
        // From a thread of its own, as the sync engine's change callback does.
        std::thread emitter([emit = call.context().emit, event, payload] { emit(event, payload); });
        // Joining makes sure that emit has returned before the reply is made; a thread destroyed
        // while still joinable would end the process.
        emitter.join();
        return Reply(nullptr);
    });
    // Writes a local_connectors row as applying a received connector event does (insert, or
    // update of the row of that organization and code); the credential is stored as a blob
    // unless `credentialAsText`. Args: connectorCode, enabled, credential, configuration, and
    // optionally organizationId (else the signed-in one), tier, credentialAsText.
    dispatcher.add("__test_seed_connector", [](CommandCall& call) -> Result<Reply> {
        auto const& a = call.args();
        auto organization_id = TRY(a.optional_text("organizationId"));
        if (!organization_id)
            organization_id = TRY(call.organization_id());
        auto code = TRY(a.text("connectorCode"));
        bool const enabled = TRY(a.boolean("enabled"));
        auto tier = TRY(a.optional_text("tier")).value_or("TIER1");
        // Only the chosen branch is evaluated, so a disabled connector needs neither credential
        // nor configuration and stores empty text for them, and for the tier.
        auto credential = enabled ? TRY(a.text("credential")) : std::string();
        auto configuration = enabled ? TRY(a.text("configuration")) : std::string();
        auto const* as_text = a.find("credentialAsText");
        // Anything but a JSON true, including the text "true", counts as false.
        bool const credential_as_text = as_text && as_text->is_boolean() && as_text->get<bool>();
        auto now = now_rfc3339();
        return call.with_connection([&](Connection& db) -> Result<void> {
            // ?8 fills both time columns on insert. On a conflict the existing row keeps its id,
            // created_at, source device and winning_* values, so the new UUID bound below goes
            // unused.
            auto statement = TRY(db.prepare(
                "INSERT INTO local_connectors (id, connector_code, organization_id, tier, status, credential_value, "
                "configuration, source_device_id, created_at, updated_at, winning_logical_clock, winning_device_id, "
                "winning_sequence) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'aabbccddeeff00112233445566778899', ?8, ?8, 1, "
                "X'aabbccddeeff00112233445566778899', 1) "
                "ON CONFLICT (organization_id, connector_code) DO UPDATE SET tier = excluded.tier, status = "
                "excluded.status, "
                "credential_value = excluded.credential_value, configuration = excluded.configuration, updated_at = "
                "excluded.updated_at"));
            statement.bind(1, uuid_v4())
                .bind(2, code)
                .bind(3, *organization_id)
                .bind(4, enabled ? tier : std::string());
            statement.bind(5, enabled ? "ENABLED" : "DISABLED");
            // SQLite stores a bound blob as a blob whatever the column's declared type, so the two
            // ways of binding leave values of different types in the row.
            if (credential_as_text)
                statement.bind(6, credential);
            else
                statement.bind_blob(
                    6, std::span(reinterpret_cast<std::uint8_t const*>(credential.data()), credential.size()));
            statement.bind(7, configuration).bind(8, now);
            TRY(statement.run());
            return {};
        });
    });
    // Sends an accepted recommendation through the send pipeline (the command for it is not
    // registered yet). Args: recommendationId, connectorCode, to, subject, body.
    dispatcher.add("__test_panic_in_connection", [](CommandCall& call) -> Result<Reply> {
        // Throws instead of returning an error, which shows how an exception from a with_slot
        // callback is handled. The return type must be spelled out because the body has no return
        // statement to deduce it from.
        return call.with_slot(call.state().connection, [](std::optional<Connection>&) -> Result<Reply> {
            throw std::runtime_error("test panic inside the connection slot");
        });
    });
}

// Writes only the opening brace and the id, for example {"id":7, and leaves the remaining members
// and the closing brace to append_reply_outcome.
std::string reply_line(nlohmann::json const& id, Result<Reply> const& outcome)
{
    std::string out = "{\"id\":";
    append_json_text(out, id);
    out += ',';
    append_reply_outcome(out, outcome);
    return out;
}

std::string event_text(std::string const& name, nlohmann::json const& payload, EventPayload form)
{
    std::string out = "{\"event\":";
    append_json_string(out, name);
    // A null payload is left out unless the form is Always: an event "x" gives {"event":"x"} or
    // {"event":"x","payload":null}.
    if (form == EventPayload::Always || !payload.is_null()) {
        out += ",\"payload\":";
        append_json_text(out, payload);
    }
    out += '}';
    return out;
}

}
