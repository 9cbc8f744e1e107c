// The real tarnu-headless process: JSON lines, the async sign-in, the test hooks and HTTP mode.
#include "child_process.h"
#include "headless_client.h"
#include "temp_dir.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace tarnu {
namespace {

using nlohmann::json;
using test::HeadlessClient;
using test::HeadlessOptions;
// Bounds the waits on futures in this file, the HTTP clients' reads and the held sign-in handler,
// so a host that never answers fails a test instead of blocking the run.
constexpr auto GUARD = std::chrono::seconds(60);  // a hang guard, not a timing check

// A failed start is recorded but doesn't end the test, because a helper that returns a value can't
// use ASSERT. The caller gets null and must check it with ASSERT_TRUE before using the host.
std::unique_ptr<HeadlessClient> start_host(HeadlessOptions options = {})
{
    auto client = HeadlessClient::start(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
}

// Folds all three outcomes into one string, so a test compares once and a mismatch shows what
// happened. With a missing reply or a success, the text starts with its own prefix and can't equal
// an expected error message.
std::string error_of(HeadlessClient& host, std::string const& command, json args = json::object())
{
    auto reply = host.call(command, std::move(args));
    if (!reply)
        return "no reply: " + reply.error();
    if (reply->ok)
        return "unexpected success: " + reply->value.dump();
    return reply->error;
}

// The counterpart of error_of for commands that must succeed. Null is also a valid result of many
// commands, so a missing reply could pass the caller's comparison with json(nullptr); the EXPECT
// in here is what fails the test then.
json value_of(HeadlessClient& host, std::string const& command, json args = json::object())
{
    auto reply = host.call(command, std::move(args));
    EXPECT_TRUE(reply) << reply.error();
    if (!reply)
        return json();
    EXPECT_TRUE(reply->ok) << reply->error;
    return reply->value;
}

TEST(HeadlessHostTest, answers_json_lines_and_ends_at_the_end_of_input)
{
    auto host = start_host();
    ASSERT_TRUE(host);

    // Names are matched exactly: a capital letter or a trailing space makes another, unknown
    // command. The message repeats the name as sent, hence the two spaces before "not found" in
    // the next check.
    EXPECT_EQ(error_of(*host, "Get_debts"), "Command Get_debts not found");
    EXPECT_EQ(error_of(*host, "get_debts "), "Command get_debts  not found");
    // A password alone is not enough: the arguments are checked before any sign-in, and the
    // message names the missing key.
    EXPECT_EQ(error_of(*host, "login", { { "password", "secret" } }),
        "invalid args `email` for command `login`: command login missing required key email");

    // An event emitted from a thread of its own arrives as an event line.
    EXPECT_EQ(
        value_of(*host, "__test_emit", { { "event", "probe-event" }, { "payload", { { "n", 1 } } } }), json(nullptr));
    auto payload = host->wait_event("probe-event");
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(*payload, (json { { "n", 1 } }));

    // Lines that are not requests get an error reply instead of ending the host.
    host->send_line(R"({"id":900,"args":{}})");
    auto no_command = host->wait_reply(900);
    ASSERT_TRUE(no_command) << no_command.error();
    EXPECT_EQ(no_command->error, "invalid request: `cmd` must be a string");
    // Nobody waits for replies to these two lines. The emit after them is a full round trip, so
    // its success shows that the host read past both and still serves.
    host->send_line("this is not json");
    host->send_line("");
    EXPECT_EQ(value_of(*host, "__test_emit", { { "event", "still-alive" } }), json(nullptr));

    // Closes the conversation and waits for the process; status 0 means that the bad lines above
    // did not turn into a failing exit.
    auto status = host->finish();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
}

// Runs the same calls twice, each time on a fresh host, because the dialog path is a start option.
// Only the answer of the dialog differs between the passes.
TEST(HeadlessHostTest, facility_operations_of_the_page_bridge)
{
    test::TempDir dir;
    auto package = (dir.path() / "org.tarnu").string();
    for (bool with_dialog_path : { false, true }) {
        SCOPED_TRACE(with_dialog_path);
        HeadlessOptions options;
        if (with_dialog_path)
            options.dialog_path = package;
        auto host = start_host(options);
        ASSERT_TRUE(host);
        auto first = value_of(*host, "plugin:event|listen", { { "event", "connector-sync" }, { "handler", 3 } });
        auto second = value_of(*host, "plugin:event|listen", { { "event", "connector-sync" }, { "handler", 4 } });
        ASSERT_TRUE(first.is_number_integer() && second.is_number_integer());
        // Two listeners on the same event still get different ids; unlisten below names the one to
        // remove by that id.
        EXPECT_NE(first, second);
        EXPECT_EQ(value_of(*host, "plugin:event|unlisten", { { "event", "connector-sync" }, { "eventId", first } }),
            json(nullptr));
        auto chosen = value_of(*host, "plugin:dialog|open",
            { { "filters", json::array() }, { "multiple", false }, { "directory", false } });
        // With a configured path the dialog "chooses" it at once; without one it answers null, as
        // a successful reply and not an error.
        EXPECT_EQ(chosen, with_dialog_path ? json(package) : json(nullptr));
        auto refused = error_of(*host, "plugin:fs|read_file", { { "path", "/etc/passwd" } });
        EXPECT_NE(refused.find("plugin:fs|read_file"), std::string::npos) << refused;
        // The search above would also be satisfied by a success whose value happened to contain
        // the command name. Excluding the prefix that error_of puts on successes makes sure the
        // call was really refused.
        EXPECT_FALSE(refused.starts_with("unexpected success")) << refused;
    }
}

// With the hooks off, the test commands give the same answer as a name that does not exist.
TEST(HeadlessHostTest, test_hooks_exist_only_when_enabled)
{
    HeadlessOptions options;
    options.test_hooks = false;
    auto host = start_host(options);
    ASSERT_TRUE(host);
    EXPECT_EQ(error_of(*host, "__test_emit", { { "event", "x" } }), "Command __test_emit not found");
    EXPECT_EQ(error_of(*host, "__test_panic_in_connection"), "Command __test_panic_in_connection not found");
}

// The order matters: the first call reports its own panic and leaves the lock poisoned, and the
// second meets that poisoned lock. The emit afterwards succeeds since it does not depend on the
// connection, and the host still exits with 0.
TEST(HeadlessHostTest, a_panic_inside_the_connection_slot_poisons_it_and_the_host_survives)
{
    auto host = start_host();
    ASSERT_TRUE(host);
    EXPECT_EQ(error_of(*host, "__test_panic_in_connection"), "internal error: test panic inside the connection slot");
    EXPECT_EQ(error_of(*host, "__test_panic_in_connection"), "poisoned lock: another task failed inside");
    EXPECT_EQ(value_of(*host, "__test_emit", { { "event", "after-panic" } }), json(nullptr));
    auto status = host->finish();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
}

// An organization server whose sign-in answers only when the test lets it.
class HeldSignInServer {
public:
    // The handler runs on a server thread: it hands the received email to the test, then blocks
    // until release(). Both promises can be fulfilled only once, so an instance serves a single
    // sign-in.
    HeldSignInServer()
    {
        m_server.Post("/api/auth/login", [this](httplib::Request const& request, httplib::Response& response) {
            // Parsing without exceptions gives a discarded value for a malformed body. That is not
            // an object, so the test receives an empty email and fails on its comparison instead
            // of waiting for nothing.
            auto body = json::parse(request.body, nullptr, false);
            m_received.set_value(body.is_object() ? body.value("email", "") : "");
            m_release.get_future().wait_for(GUARD);
            json reply = { { "success", true },
                { "data",
                    { { "user",
                          { { "id", "user-7" }, { "email", "agent@tarnu.example" }, { "name", "Agent" },
                              { "role", "AGENT" }, { "organizationId", "org-7" } } },
                        { "redirectUrl", "/" }, { "token", "tok-123" } } } };
            response.set_content(reply.dump(), "application/json");
        });
        // The port is bound before the thread starts, so url() is valid as soon as the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // Releases first: a handler still held would keep the server thread busy, and join would wait
    // for it for up to GUARD. This matters when a test leaves early through a failed ASSERT.
    ~HeldSignInServer()
    {
        release();
        m_server.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // May be called once per instance, since a promise gives out its future only once.
    std::future<std::string> received() { return m_received.get_future(); }
    // Can be called repeatedly: the test releases the sign-in and the destructor does so again,
    // while a second set_value on the promise would throw. The flag needs no lock as long as only
    // the test's own thread calls this.
    void release()
    {
        if (!m_released) {
            m_released = true;
            m_release.set_value();
        }
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    std::promise<std::string> m_received;
    std::promise<void> m_release;
    bool m_released { false };
};

TEST(HeadlessHostTest, login_replies_when_it_ends_while_other_commands_are_served)
{
    // Declared before the host, so it is destroyed after it and the host has its server for its
    // whole life.
    HeldSignInServer server;
    auto received = server.received();
    HeadlessOptions options;
    options.server_url = server.url();
    auto host = start_host(options);
    ASSERT_TRUE(host);

    // send returns the request's id without waiting for the reply, unlike call, which would block
    // here until the server is released.
    auto login = host->send("login", { { "email", "agent@tarnu.example" }, { "password", "pw" } });
    // Once the email has arrived, the sign-in is known to be pending at the server. Without this
    // wait the next command could be answered before the login even started, and the test would
    // prove nothing.
    ASSERT_EQ(received.wait_for(GUARD), std::future_status::ready);
    EXPECT_EQ(received.get(), "agent@tarnu.example");

    // The sign-in is held at the server; the command thread answers meanwhile.
    auto other = host->send("__test_emit", { { "event", "meanwhile" } });
    // This reply has to come while the login is still held, as release() is called only
    // afterwards.
    auto other_reply = host->wait_reply(other);
    ASSERT_TRUE(other_reply) << other_reply.error();
    EXPECT_TRUE(other_reply->ok) << other_reply->error;

    server.release();
    auto login_reply = host->wait_reply(login);
    ASSERT_TRUE(login_reply) << login_reply.error();
    ASSERT_TRUE(login_reply->ok) << login_reply->error;
    EXPECT_EQ(login_reply->value, json("tok-123"));
    // Replies are listed in order of arrival: the command sent second is answered first.
    EXPECT_EQ(host->reply_order(), (std::vector<json> { json(other), json(login) }));

    // The settings are read only after the process has ended, so the file is no longer being
    // written.
    auto status = host->finish();
    ASSERT_TRUE(status) << status.error();
    std::ifstream file(host->app_data_dir() / "settings.dat");
    auto settings = json::parse(file, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    // The ids come from the server's sign-in reply. A missing key yields the empty default and
    // fails the comparison rather than throwing.
    EXPECT_EQ(settings.value("organization_id", ""), "org-7");
    EXPECT_EQ(settings.value("user_id", ""), "user-7");
    EXPECT_EQ(settings.value("salt", "").size(), 32u);
}

TEST(HeadlessHostTest, a_session_against_the_fake_server_goes_through_the_gates_and_a_panic_poisons_the_database)
{
    test::ChildOptions server_options;
    // Port 0 lets the system pick a free port; the server prints its URL as its first line, which
    // is read below and passed to the host.
    server_options.args = { "--port", "0", "--demo" };
    auto server = test::ChildProcess::spawn(test::built_executable("tarnu-fake-server"), server_options);
    ASSERT_TRUE(server) << server.error();
    auto base_url = server->read_line();
    ASSERT_TRUE(base_url) << base_url.error();
    HeadlessOptions options;
    options.server_url = *base_url;
    auto host = start_host(options);
    ASSERT_TRUE(host);

    // Signed out: the organization-scoped commands stop at the settings, before the slot.
    EXPECT_EQ(value_of(*host, "is_database_unlocked"), json(false));
    EXPECT_EQ(error_of(*host, "get_debtor_count"), "No organization ID found");
    // Still signed out, yet the complaint is about the argument: arguments are checked before the
    // organization.
    EXPECT_EQ(error_of(*host, "get_debts"),
        "invalid args `debtorId` for command `get_debts`: command get_debts missing required key debtorId");

    auto token = value_of(*host, "login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    EXPECT_TRUE(token.is_string() && !token.get<std::string>().empty());
    EXPECT_EQ(value_of(*host, "get_organization_id"), json("org-demo"));
    // After the sign-in the organization is known, so the same command now gets one gate further
    // and stops at the locked database.
    EXPECT_EQ(error_of(*host, "get_debtor_count"), "Database not unlocked");
    EXPECT_EQ(error_of(*host, "is_enrolled"), "Database not unlocked");

    EXPECT_EQ(value_of(*host, "unlock_database", { { "password", "correct horse" } }), json(nullptr));
    EXPECT_EQ(value_of(*host, "is_database_unlocked"), json(true));
    EXPECT_EQ(value_of(*host, "get_debtor_count"), json(0));
    // A number is not accepted as a debtor id, even with the database open. Only the start of the
    // message is compared, so the detail after it may change.
    auto debts = error_of(*host, "get_debts", { { "debtorId", 5 } });
    EXPECT_TRUE(debts.starts_with("invalid args `debtorId` for command `get_debts`: ")) << debts;

    // This time the panic happens with a database open, after the commands below have been in a
    // position to work.
    EXPECT_EQ(error_of(*host, "__test_panic_in_connection"), "internal error: test panic inside the connection slot");
    for (auto const* command : { "is_database_unlocked", "get_debtor_count", "get_debtors" }) {
        SCOPED_TRACE(command);
        // Even is_database_unlocked, which answered true a moment ago, reports the poisoned lock
        // instead of a stale or false value.
        EXPECT_EQ(error_of(*host, command), "poisoned lock: another task failed inside");
    }
    // Commands that do not lock the connection still answer.
    EXPECT_EQ(value_of(*host, "get_salt").size(), 16u);
    EXPECT_EQ(value_of(*host, "get_organization_id"), json("org-demo"));
    auto status = host->finish();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
}

// Owns the running process, so it must outlive the requests made to it. Port 0 means that the
// start failed; callers check for it before connecting.
struct HttpHost {
    std::unique_ptr<HeadlessClient> process;
    int port { 0 };
    std::string token;
};

// Replaces any arguments the caller set; other options are kept. The actual port and token are
// known only from the URL that the host prints first.
HttpHost start_http_host(HeadlessOptions options = {})
{
    options.arguments = { "--http", "0" };
    HttpHost host;
    host.process = start_host(options);
    if (!host.process)
        return host;
    auto line = host.process->first_line();
    EXPECT_TRUE(line) << line.error();
    std::smatch match;
    // The whole line must match. Group 1 is the port and group 2 the token, exactly 64 lowercase
    // hex digits; one digit fewer and port stays 0.
    static std::regex const url(R"(^http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]{64})$)");
    if (line && std::regex_match(*line, match, url)) {
        host.port = std::stoi(match[1]);
        host.token = match[2];
    } else {
        ADD_FAILURE() << "first line is not the page URL: " << (line ? *line : line.error());
    }
    return host;
}

// An empty token sends no token header at all, which differs from sending a wrong one. Failed
// commands also come with status 200 and an "err" key; other statuses are for requests turned down
// before a command runs. A body that isn't JSON becomes a discarded value, which equals no
// expected object.
json post_ipc(httplib::Client& client, std::string const& token, json const& request, int expected_status = 200)
{
    httplib::Headers headers;
    if (!token.empty())
        headers.emplace("X-Tarnu-Token", token);
    auto response = client.Post("/ipc", headers, request.dump(), "application/json");
    EXPECT_TRUE(response);
    if (!response)
        return json();
    EXPECT_EQ(response->status, expected_status);
    return json::parse(response->body, nullptr, false);
}

TEST(HeadlessHttpTest, ipc_needs_the_runs_token_and_answers_like_the_window)
{
    test::TempDir dir;
    HeadlessOptions options;
    options.dialog_path = (dir.path() / "chosen.tarnu").string();
    auto host = start_http_host(options);
    ASSERT_NE(host.port, 0);
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);

    // An unknown command makes the gate visible: with the right token the answer is "not found",
    // without it "unauthorized", so the token is checked before the command name.
    json const request = { { "cmd", "Get_debts" }, { "args", json::object() } };
    EXPECT_EQ(post_ipc(client, "", request, 401), (json { { "err", "unauthorized" } }));
    // A token of the right length and alphabet, so it is refused for its value and not its form.
    EXPECT_EQ(post_ipc(client, std::string(64, '0'), request, 401), (json { { "err", "unauthorized" } }));
    EXPECT_EQ(post_ipc(client, host.token, request), (json { { "err", "Command Get_debts not found" } }));
    EXPECT_EQ(post_ipc(client, host.token, { { "cmd", "login" }, { "args", json::object() } }),
        (json { { "err", "invalid args `email` for command `login`: command login missing required key email" } }));
    EXPECT_EQ(post_ipc(client, host.token, { { "cmd", "plugin:dialog|open" }, { "args", { { "multiple", false } } } }),
        (json { { "ok", *options.dialog_path } }));
    auto listened = post_ipc(client, host.token,
        { { "cmd", "plugin:event|listen" }, { "args", { { "event", "connector-sync" }, { "handler", 1 } } } });
    EXPECT_TRUE(listened.contains("ok") && listened["ok"].is_number_integer()) << listened.dump();
    EXPECT_TRUE(
        post_ipc(client, host.token, { { "cmd", "plugin:shell|open" }, { "args", json::object() } }).contains("err"));
    // A request must be an object. An array gets 400, but the body is still JSON with an "err"
    // key.
    EXPECT_TRUE(post_ipc(client, host.token, json::array(), 400).contains("err"));

    // The event stream is closed to callers without a token as well; the next test passes it in
    // the query.
    auto events = client.Get("/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
}

TEST(HeadlessHttpTest, events_reach_an_open_event_stream)
{
    auto host = start_http_host();
    ASSERT_NE(host.port, 0);

    // Each promise is fulfilled exactly once by the reader thread, either inside the stream
    // callback or after the stream has ended.
    std::promise<void> subscribed;
    std::promise<std::string> first_event;
    std::thread reader([&] {
        httplib::Client stream("127.0.0.1", host.port);
        stream.set_read_timeout(GUARD);
        std::string received;
        bool said_subscribed = false;
        bool delivered = false;
        stream.Get("/events?token=" + host.token, [&](char const* data, std::size_t length) {
            // Chunks can break anywhere, even inside a marker, so the text is collected and
            // searched as a whole each time.
            received.append(data, length);
            if (!said_subscribed && received.find(": subscribed\n\n") != std::string::npos) {
                said_subscribed = true;
                subscribed.set_value();
            }
            auto start = received.find("data: ");
            // The search for the blank line begins at the data, otherwise the one after ":
            // subscribed" would match. With that 14-character greeting and a payload of {}, start
            // is 14 and end is 22, so the cut below takes 2 characters from position 20.
            auto end = start == std::string::npos ? start : received.find("\n\n", start);
            if (end != std::string::npos) {
                first_event.set_value(received.substr(start + 6, end - start - 6));
                delivered = true;
                // Returning false cancels the request; the stream stays open otherwise and Get
                // would not return.
                return false;
            }
            return true;
        });
        // If the stream ended early, both promises are fulfilled here, so the test doesn't sit out
        // GUARD and the comparison shows what was received.
        if (!said_subscribed)
            subscribed.set_value();
        if (!delivered)
            first_event.set_value("stream ended: " + received);
    });

    auto event = first_event.get_future();
    // The event is emitted only once the stream has confirmed its subscription; emitted earlier,
    // it could go out with nobody listening.
    ASSERT_EQ(subscribed.get_future().wait_for(GUARD), std::future_status::ready);
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);
    EXPECT_EQ(post_ipc(client, host.token, { { "cmd", "__test_emit" }, { "args", { { "event", "connector-sync" } } } }),
        (json { { "ok", nullptr } }));
    ASSERT_EQ(event.wait_for(GUARD), std::future_status::ready);
    // The emit gave no payload, and the event carries it as an explicit null.
    EXPECT_EQ(event.get(), R"({"event":"connector-sync","payload":null})");
    reader.join();
}

// The whole input is handed over at once, so a request for more input means a truncated stream: it
// ends the loop and counts as broken. The text returned then can't equal the page it is compared
// with.
std::string brotli_decode(std::string const& compressed)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    std::size_t available_in = compressed.size();
    auto const* next_in = reinterpret_cast<std::uint8_t const*>(compressed.data());
    // Only a start value that lets the loop run its first round.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[65536];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out is what the decoder left unused, so the difference is what it wrote. A
        // page of 100000 bytes takes two rounds, 65536 bytes and then 34464.
        out.append(reinterpret_cast<char const*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    return result == BROTLI_DECODER_RESULT_SUCCESS ? out : std::string("<broken brotli stream>");
}

TEST(HeadlessHttpTest, serves_the_page_with_its_policy_compressed_or_plain)
{
    auto host = start_http_host();
    ASSERT_NE(host.port, 0);
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);
    client.set_decompress(false);  // the body as it travels: one Brotli stream, decoded here

    // The uncompressed answer is the reference for the rest of the test: its body and policy are
    // compared with the compressed page, and its body with the fallback.
    auto plain = client.Get("/index.html", httplib::Headers { { "Accept-Encoding", "identity" } });
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200);
    EXPECT_TRUE(plain->get_header_value("Content-Type").starts_with("text/html"));
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    auto policy = plain->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src"), std::string::npos) << policy;
    EXPECT_NE(plain->body.find("<html"), std::string::npos);

    // Both encodings are acceptable to this client, and the host is expected to choose Brotli.
    auto compressed = client.Get("/index.html", httplib::Headers { { "Accept-Encoding", "gzip, br" } });
    ASSERT_TRUE(compressed);
    ASSERT_EQ(compressed->status, 200);
    EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(compressed->get_header_value("Content-Security-Policy"), policy);
    EXPECT_EQ(brotli_decode(compressed->body), plain->body);

    struct Asset {
        char const* path;
        char const* content_type;
    };
    for (auto const& asset :
        { Asset { "/assets/index.js", "text/javascript" }, Asset { "/assets/index.css", "text/css" } }) {
        SCOPED_TRACE(asset.path);
        auto response = client.Get(asset.path, httplib::Headers { { "Accept-Encoding", "identity" } });
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        // Compares only the start, so a charset after the type is allowed.
        EXPECT_TRUE(response->get_header_value("Content-Type").starts_with(asset.content_type));
        EXPECT_FALSE(response->body.empty());
    }

    // Unknown paths fall back to the page, which the client router then handles.
    auto fallback = client.Get("/debtors/42", httplib::Headers { { "Accept-Encoding", "identity" } });
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->status, 200);
    EXPECT_EQ(fallback->body, plain->body);
}

}
}
