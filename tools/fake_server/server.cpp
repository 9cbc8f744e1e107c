#include "server.h"
#include "relay.h"
#include "sync_routes.h"

#include "base/hex.h"
#include "base/random.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string_view>

namespace tarnu::fake {

namespace {

// 16 random bytes become 32 hex digits, so a token is 37 characters long with its prefix.
std::string random_token() { return "fake-" + encode_hex(random_bytes(16)); }

// The password is left out on purpose of what goes over the wire. ordered_json keeps the members
// in the order written here, where plain json would sort them by key.
nlohmann::ordered_json user_json(Account const& account)
{
    return {
        { "id", account.user_id },
        { "email", account.email },
        { "name", account.name },
        { "role", account.role },
        { "organizationId", account.organization_id },
    };
}

// The nested braces become JSON objects because each inner pair starts with a string. The token
// sits in "data" beside "user", not inside it.
nlohmann::ordered_json success_json(Account const& account, std::string const& token)
{
    return {
        { "success", true },
        { "data", { { "user", user_json(account) }, { "redirectUrl", "/dashboard" }, { "token", token } } },
    };
}

Account scenario_account(std::string const& email)
{
    // The values follow the member order of Account, so the second one is the password. Scenario
    // accounts are never looked up by password, which is why it can stay blank.
    return Account { email, "", "user-scenario", "org-scenario", "Scenario User", "agent" };
}

// Takes finished text instead of a JSON value, so that scenarios can send cut-off or otherwise
// broken JSON that a serializer would not produce.
void reply_json(httplib::Response& response, int status, std::string body)
{
    response.status = status;
    response.set_content(std::move(body), "application/json");
}

// Each scenario answers one shape the client must handle; the name is the e-mail's local part.
using Scenario = std::function<void(httplib::Request const&, httplib::Response&, FakeState&)>;

std::map<std::string, Scenario, std::less<>> const& scenarios()
{
    // Built on the first call and never freed, so the returned reference holds until the process
    // ends, even while other static objects are being destroyed. std::less<> lets handle_login
    // search with a string_view without building a std::string.
    static auto const* table = new std::map<std::string, Scenario, std::less<>> {
        { "unauthorized",
            [](auto const&, auto& res, auto&) {
                reply_json(res, 401, R"({"success":false,"error":"Invalid email or password"})");
            } },
        { "server-error",
            [](auto const&, auto& res, auto&) {
                // The body is plain text, so a client that expects a JSON error object here finds
                // none.
                res.status = 500;
                res.set_content("database is down", "text/plain");
            } },
        { "refused",
            [](auto const&, auto& res, auto&) {
                reply_json(res, 200, R"({"success":false,"error":"Account is suspended"})");
            } },
        { "refused-silently", [](auto const&, auto& res, auto&) { reply_json(res, 200, R"({"success":false})"); } },
        { "refused-empty",
            [](auto const&, auto& res, auto&) { reply_json(res, 200, R"({"success":false,"error":""})"); } },
        { "refused-broken-data",
            [](auto const&, auto& res, auto&) {
                reply_json(res, 200,
                    R"({"success":false,"error":"nope","data":{"user":{"id":"u","email":"e","name":"n","role":"r","organizationId":"o"}}})");
            } },
        { "no-data", [](auto const&, auto& res, auto&) { reply_json(res, 200, R"({"success":true})"); } },
        { "null-data",
            [](auto const&, auto& res, auto&) {
                reply_json(res, 200, R"({"success":true,"data":null,"error":"ignored"})");
            } },
        { "malformed", [](auto const&, auto& res, auto&) { reply_json(res, 200, R"({"success": true, "data": )"); } },
        { "duplicate-token",
            [](auto const&, auto& res, auto&) {
                // "token" appears twice with different values, "a" before the user and "b" after
                // it. It is written by hand because a JSON object in memory holds one value per
                // key. The raw line breaks between members are legal JSON whitespace.
                reply_json(res, 200,
                    "{\"success\":true,\"data\":{\"token\":\"a\",\n\"user\":{\"id\":\"u\",\"email\":\"e\",\"name\":"
                    "\"n\",\"role\":\"r\",\"organizationId\":\"o\"},\n\"token\":\"b\"}}");
            } },
        { "missing-role",
            [](auto const&, auto& res, auto&) {
                reply_json(res, 200,
                    R"({"success":true,"data":{"user":{"id":"u","email":"e","name":"n","organizationId":"o"},"token":"t"}})");
            } },
        { "numeric-id",
            [](auto const&, auto& res, auto&) {
                // The id is the number 7 where the other replies have a string; everything else is
                // well formed.
                reply_json(res, 200,
                    R"({"success":true,"data":{"user":{"id":7,"email":"e","name":"n","role":"r","organizationId":"o"},"token":"t"}})");
            } },
        { "trailing-garbage",
            [](auto const&, auto& res, auto& state) {
                // This token is really issued, so account_for_token knows it afterwards, unlike
                // the fixed tokens of the scenarios below. The JSON is complete, and only the " x"
                // after it makes the body as a whole invalid.
                auto account = scenario_account("trailing-garbage@scenario.test");
                reply_json(res, 200, success_json(account, state.issue_token(account)).dump() + " x");
            } },
        { "trailing-space",
            [](auto const&, auto& res, auto&) {
                // Blanks, tabs and line breaks after the value are allowed by JSON, so this body
                // is still valid, in contrast to the one with trailing text.
                auto account = scenario_account("trailing-space@scenario.test");
                reply_json(res, 200, success_json(account, "token-trailing-space").dump() + " \r\n\t\n");
            } },
        { "bom",
            [](auto const&, auto& res, auto&) {
                auto account = scenario_account("bom@scenario.test");
                // The three bytes are the UTF-8 byte order mark, placed before otherwise valid
                // JSON.
                reply_json(res, 200, "\xEF\xBB\xBF" + success_json(account, "token-bom").dump());
            } },
        { "bom-error",
            [](auto const&, auto& res, auto&) {
                res.status = 400;
                // The literal is split because a hex escape takes in every hex digit that follows:
                // joined together, the "ba" of "bad" would be read as part of the last escape.
                res.set_content("\xEF\xBB\xBF"
                                "bad request",
                    "text/plain; charset=utf-8");
            } },
        { "latin1",
            [](auto const&, auto& res, auto&) {
                res.status = 403;
                // Neither byte is valid UTF-8 where it stands: 0xE9 would have to be followed by
                // continuation bytes, and 0x80 is a continuation byte without a lead. Read as
                // ISO-8859-1, 0xE9 is an accented e.
                res.set_content("caf\xE9 \x80 denied", "text/plain; charset=iso-8859-1");
            } },
        { "no-content-type",
            [](auto const&, auto& res, auto&) {
                res.status = 400;
                // The body is assigned directly because set_content would also set a Content-Type
                // header. It mixes a valid two-byte UTF-8 character with 0xFF, which never occurs
                // in UTF-8.
                res.body = "plain \xC3\xA9 \xFF";
            } },
        { "redirect",
            [](auto const&, auto& res, auto&) {
                res.status = 302;
                // The target is the sign-in path itself, so a client that follows redirects asks
                // the same path again.
                res.set_header("Location", "/api/auth/login");
                res.set_content("moved", "text/plain");
            } },
        { "status-299",
            [](auto const&, auto& res, auto&) {
                auto account = scenario_account("status-299@scenario.test");
                // 299 is the last status of the 2xx range and comes with a complete success body;
                // status-300 is the first value past that range.
                reply_json(res, 299, success_json(account, "token-299").dump());
            } },
        { "status-204", [](auto const&, auto& res, auto&) { res.status = 204; } },
        { "status-300",
            [](auto const&, auto& res, auto&) {
                res.status = 300;
                res.set_content("choose", "text/plain");
            } },
        { "status-599",
            [](auto const&, auto& res, auto&) {
                res.status = 599;
                res.set_content("odd", "text/plain");
            } },
        { "array-form",
            [](auto const&, auto& res, auto&) {
                // The same reply with positions in place of member names. The inner order follows
                // success_json: user, redirectUrl (null here), token; the user's five strings
                // follow user_json.
                reply_json(res, 200, R"([true,[["u-arr","e","n","r","o-arr"],null,"token-array"],null])");
            } },
        { "extra-members",
            [](auto const&, auto& res, auto&) {
                // Unknown members appear at all three levels, and "meta" comes twice with
                // different types, around the members that matter.
                reply_json(res, 200,
                    R"({"meta":{"x":[1,2,{"y":null}]},"success":true,"meta":1,"data":{"extra":true,"user":{"id":"u-x","email":"e","name":"n","role":"r","organizationId":"o-x","extra":[]},"token":"token-extra"}})");
            } },
        { "empty-values",
            [](auto const&, auto& res, auto&) {
                reply_json(res, 200,
                    R"({"success":true,"data":{"user":{"id":"","email":"","name":"","role":"","organizationId":""},"token":""}})");
            } },
        { "huge", [](auto const&, auto& res, auto&) { reply_json(res, 200, std::string(9 * 1024 * 1024, ' ')); } },
        { "huge-error",
            [](auto const&, auto& res, auto&) {
                res.status = 500;
                // 9 * 1024 * 1024 is 9437184 bytes, the same size as the "huge" reply, but with an
                // error status and a text body.
                res.set_content(std::string(9 * 1024 * 1024, 'x'), "text/plain");
            } },
        // The reply carries what the server received: the body as the token, the content type as
        // the name, and whether an Authorization header came as the role.
        { "echo",
            [](auto const& req, auto& res, auto&) {
                Account account = scenario_account("echo@scenario.test");
                // get_header_value gives an empty string when the header is absent, so the name is
                // then empty. The body reached this point only after handle_login had parsed it as
                // JSON, so it is valid UTF-8, which dump() requires.
                account.name = req.get_header_value("Content-Type");
                account.role = req.has_header("Authorization") ? "authorization-sent" : "no-authorization";
                reply_json(res, 200, success_json(account, req.body).dump());
            } },
    };
    return *table;
}

void handle_login(httplib::Request const& request, httplib::Response& response, FakeState& state)
{
    // With exceptions turned off, broken JSON yields a discarded value, which the next check turns
    // into a 400.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    // The order matters: contains() has to come before operator[], which on this non-const object
    // would add a missing key as null.
    if (body.is_discarded() || !body.is_object() || !body.contains("email") || !body["email"].is_string()
        || !body.contains("password") || !body["password"].is_string()) {
        reply_json(response, 400, R"({"success":false,"error":"Malformed sign-in request"})");
        return;
    }
    auto const email = body["email"].get<std::string>();
    auto const password = body["password"].get<std::string>();

    constexpr std::string_view SCENARIO_DOMAIN = "@scenario.test";
    if (std::string_view(email).ends_with(SCENARIO_DOMAIN)) {
        auto name = std::string_view(email).substr(0, email.size() - SCENARIO_DOMAIN.size());
        auto const& table = scenarios();
        if (auto found = table.find(name); found != table.end()) {
            found->second(request, response, state);
            return;
        }
    }
    auto account = state.find_account(email);
    // An unknown e-mail and a wrong password get the same reply. The test for a missing account
    // comes first because it guards the dereference.
    if (!account || account->password != password) {
        reply_json(response, 401, R"({"success":false,"error":"Invalid email or password"})");
        return;
    }
    reply_json(response, 200, success_json(*account, state.issue_token(*account)).dump());
}

}

FakeState::FakeState()
    : m_accounts {
        { "demo@tarnu.example", "demo", "user-demo", "org-demo", "Demo Agent", "agent" },
        { "colleague@tarnu.example", "colleague", "user-colleague", "org-demo", "Demo Colleague", "agent" },
        { "other@tarnu.example", "other", "user-other", "org-other", "Other Agent", "agent" },
        // A password no other text contains, so a test can look for it in what the client wrote.
        { "careful@tarnu.example", "pw-Xq7-never-written-9Kd", "user-careful", "org-demo", "Careful Agent", "agent" },
    }
{
}

// Compares e-mails exactly, case included. The result is a copy made while the lock is held, so
// callers may keep it without further locking.
std::optional<Account> FakeState::find_account(std::string const& email) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& account : m_accounts) {
        if (account.email == email)
            return account;
    }
    return std::nullopt;
}

// The token is made before the lock is taken, so other threads wait only for the append. The
// account is stored by value, which also lets scenario accounts that are not in m_accounts be
// found again.
std::string FakeState::issue_token(Account const& account)
{
    auto token = random_token();
    std::lock_guard lock(m_mutex);
    m_tokens.emplace_back(token, account);
    return token;
}

// Tokens are only ever appended, so one stays valid until the process ends, and several sign-ins
// of one account all remain usable.
std::optional<Account> FakeState::account_for_token(std::string const& token) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& [issued, account] : m_tokens) {
        if (issued == token)
            return account;
    }
    return std::nullopt;
}

void add_auth_routes(httplib::Server& server, FakeState& state)
{
    // The handler keeps a reference, so the state has to outlive the serving of requests.
    server.Post("/api/auth/login", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_login(request, response, state);
    });
}

int run_server(int argc, char** argv)
{
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            // The increment consumes the value, so the loop does not read it as an option. atoi
            // gives 0 for text that is not a number, which asks for a free port. A "--port" in
            // last place has no value and ends in the usage message.
            port = std::atoi(argv[++i]);
        } else if (argument == "--demo") {
            // The demo accounts are always there; the flag only says what the caller expects.
        } else {
            std::fprintf(stderr,
                "usage: tarnu-fake-server [--port N] [--demo] | --write-package PATH --passphrase P [--org ID]\n");
            return 2;
        }
    }
    // Writing to a socket whose peer has gone would otherwise raise SIGPIPE and end the process;
    // ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    FakeState state;
    httplib::Server server;
    add_auth_routes(server, state);

    // Synchronization directory: peer discovery, heartbeat, unregistration; the relay is the
    // front door's (relay.h).
    SyncDirectory directory;
    add_sync_directory_routes(server, state, directory);

    // The HTTP routes listen on an internal port; the front door owns the public one and
    // hands them every request that is not a relay upgrade.
    int http_port = server.bind_to_any_port("127.0.0.1");
    // The internal port is bound first because the door needs its number. A failed bind gives no
    // positive port, so both that and a door that cannot start leave a null pointer for the check
    // below.
    auto door = http_port > 0
        ? FrontDoor::start(static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(http_port), state)
        : nullptr;
    if (!door) {
        std::fprintf(stderr, "tarnu-fake-server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("http://127.0.0.1:%d\n", door->port());
    // Standard output is usually fully buffered when it is a pipe, and the next call blocks, so
    // without the flush a waiting parent process would not see the address.
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

}
