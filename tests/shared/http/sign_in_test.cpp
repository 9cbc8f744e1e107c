/*
 * Checks sign-in from two sides: whole sign-ins over HTTP against a fake server process, and reply
 * decoding and status text called directly. The fixture starts one server before its first test
 * and stops it after its last, and its tests reach that server through a shared static pointer.
 * The e-mail address selects the reply, so tables of addresses and expected results cover the
 * reply shapes. The error tables compare whole strings, so rewording a message in the code means
 * changing it here as well.
 */
#include "child_process.h"
#include "http/sign_in.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tarnu;
using namespace std::string_literals;

namespace {

// Views the text's own bytes without copying them, so the string must outlive the span; the one
// caller passes a table entry that lives through its loop.
std::span<std::uint8_t const> bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// One fake organization server for the whole suite.
class SignInAgainstFakeServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = test::start_fake_server();
        ASSERT_TRUE(started.has_value()) << started.error();
        // Moved to the heap so that the suite teardown decides when the process object ends. The
        // assertion above returns early on a failed start, which leaves the pointer null.
        server = new test::FakeServerProcess(std::move(*started));
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    // The default "pw" is the wrong password for the demo account, which signs in with "demo"; the
    // failure table relies on that for its first 401.
    static Result<LoginSession> sign_in(std::string const& email, std::string const& password = "pw")
    {
        return http_login(server->url, email, password);
    }

    // Static because the suite hooks are static and GoogleTest builds a new fixture object for
    // each test, so a plain member could not carry the server from one test to the next.
    static inline test::FakeServerProcess* server = nullptr;
};

}

TEST_F(SignInAgainstFakeServer, the_demo_account_signs_in_with_a_fresh_token)
{
    auto session = sign_in("demo@tarnu.example", "demo");
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->user_id, "user-demo");
    EXPECT_EQ(session->organization_id, "org-demo");
    EXPECT_EQ(session->email, "demo@tarnu.example");
    EXPECT_EQ(session->name, "Demo Agent");
    EXPECT_FALSE(session->token.empty());
    // The token has no fixed expected value: the same account signs in twice and the two tokens
    // must differ, so a constant or reused token fails.
    auto again = sign_in("demo@tarnu.example", "demo");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->token, session->token);

    auto other = sign_in("other@tarnu.example", "other");
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(other->organization_id, "org-other");
}

TEST_F(SignInAgainstFakeServer, the_request_is_compact_json_with_only_a_content_type)
{
    // The password holds a two-byte UTF-8 letter and two double quotes, the characters whose
    // encoding in the body could go wrong.
    auto session = sign_in("echo@scenario.test", "p\xC3\xA4ss \"word\"");
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(session->token, "{\"email\":\"echo@scenario.test\",\"password\":\"p\xC3\xA4ss \\\"word\\\"\"}");
    EXPECT_EQ(session->name, "application/json");  // the server saw this Content-Type
    // Empty values are still written as members, not left out.
    EXPECT_EQ(login_request_body("", ""), "{\"email\":\"\",\"password\":\"\"}");
}

TEST_F(SignInAgainstFakeServer, accepted_reply_shapes_give_their_sessions)
{
    struct Case {
        std::string email;
        std::string token, user_id, organization_id;
    };
    // 299 is the top of the success range; the failure table has 300 as its other side. The last
    // row shows that empty strings count as present values, so the sign-in succeeds with an empty
    // token.
    Case const cases[] = {
        { "status-299@scenario.test", "token-299", "user-scenario", "org-scenario" },
        { "trailing-space@scenario.test", "token-trailing-space", "user-scenario", "org-scenario" },
        { "array-form@scenario.test", "token-array", "u-arr", "o-arr" },
        { "extra-members@scenario.test", "token-extra", "u-x", "o-x" },
        { "empty-values@scenario.test", "", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.email);
        auto session = sign_in(c.email);
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(session->token, c.token);
        EXPECT_EQ(session->user_id, c.user_id);
        EXPECT_EQ(session->organization_id, c.organization_id);
    }
}

TEST_F(SignInAgainstFakeServer, every_failure_shape_gives_its_exact_text)
{
    struct Case {
        std::string email;
        std::string error;
    };
    // Built at run time because the server's address is known only once it has started; the
    // oversized-body message quotes the full URL.
    std::string const login_url = server->url + "/api/auth/login";
    Case const cases[] = {
        { "demo@tarnu.example",
            R"(Login failed: 401 Unauthorized - {"success":false,"error":"Invalid email or password"})" },
        { "unauthorized@scenario.test",
            R"(Login failed: 401 Unauthorized - {"success":false,"error":"Invalid email or password"})" },
        { "server-error@scenario.test", "Login failed: 500 Internal Server Error - database is down" },
        { "redirect@scenario.test", "Login failed: 302 Found - moved" },
        { "status-300@scenario.test", "Login failed: 300 Multiple Choices - choose" },
        { "status-599@scenario.test", "Login failed: 599 <unknown status code> - odd" },
        { "latin1@scenario.test", "Login failed: 403 Forbidden - caf\xC3\xA9 \xE2\x82\xAC denied" },
        { "bom-error@scenario.test", "Login failed: 400 Bad Request - bad request" },
        { "no-content-type@scenario.test", "Login failed: 400 Bad Request - plain \xC3\xA9 \xEF\xBF\xBD" },
        { "huge-error@scenario.test", "Login failed: 500 Internal Server Error - " },
        { "refused@scenario.test", "Account is suspended" },
        { "refused-silently@scenario.test", "Login failed" },
        { "refused-empty@scenario.test", "" },
        { "no-data@scenario.test", "No data in response" },
        { "null-data@scenario.test", "No data in response" },
        { "refused-broken-data@scenario.test",
            "error decoding response body: missing field `token` at line 1 column 113" },
        { "malformed@scenario.test",
            "error decoding response body: syntax error while parsing value - unexpected end of input; expected '[', "
            "'{', or a literal at line 1 column 27" },
        { "duplicate-token@scenario.test", "error decoding response body: duplicate field `token` at line 3 column 7" },
        { "missing-role@scenario.test", "error decoding response body: missing field `role` at line 1 column 85" },
        { "numeric-id@scenario.test",
            "error decoding response body: invalid type for field `id`: expected a string, found integer 7 at line 1 "
            "column 38" },
        { "trailing-garbage@scenario.test",
            "error decoding response body: syntax error while parsing value - invalid literal; expected end of input "
            "at line 1 column 243" },
        { "bom@scenario.test",
            "error decoding response body: expected a value, found a byte-order mark at line 1 column 1" },
        { "status-204@scenario.test",
            "error decoding response body: syntax error while parsing value - unexpected end of input; expected '[', "
            "'{', or a literal at line 1 column 1" },
        { "huge@scenario.test",
            fmt::format("failed to read response body: the body from {} exceeds 8388608 bytes", login_url) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.email);
        auto session = sign_in(c.email);
        // The streamed token is evaluated only when the assertion fails, which is when the session
        // does hold a value.
        ASSERT_FALSE(session.has_value()) << session->token;
        EXPECT_EQ(session.error(), c.error);
    }
}

TEST_F(SignInAgainstFakeServer, failure_texts_never_carry_the_password)
{
    // The three addresses take different error paths: a 401 status, a body that does not parse,
    // and a refusal by the server.
    for (auto email : { "demo@tarnu.example", "malformed@scenario.test", "refused@scenario.test" }) {
        auto session = sign_in(email, "hunter2-secret");
        ASSERT_FALSE(session.has_value());
        // Searches for the first part of the password only, so a shortened copy in the message is
        // caught too.
        EXPECT_EQ(session.error().find("hunter2"), std::string::npos) << session.error();
    }
}

TEST(SignIn, an_unreachable_server_is_a_network_error_that_names_the_url)
{
    // Declared outside the block so that the address survives the server that supplied it.
    std::string url;
    {
        auto started = test::start_fake_server();
        ASSERT_TRUE(started.has_value()) << started.error();
        url = started->url;
    }  // stopped: nothing listens there now
    auto session = http_login(url, "demo@tarnu.example", "demo");
    ASSERT_FALSE(session.has_value());
    // Only the start is compared, since the rest of the message is libcurl's own wording.
    EXPECT_TRUE(
        session.error().starts_with(fmt::format("Network error: libcurl: request to {}/api/auth/login failed: ", url)))
        << session.error();
}

TEST(LoginReply, status_lines_use_the_standard_reason_phrases)
{
    struct Case {
        std::uint16_t status;
        std::string_view text;
    };
    // The last two rows have no standard phrase, one inside the success range and one beyond 5xx,
    // and both get the same placeholder after the number.
    Case const cases[] = {
        { 401, "401 Unauthorized" },
        { 500, "500 Internal Server Error" },
        { 404, "404 Not Found" },
        { 302, "302 Found" },
        { 429, "429 Too Many Requests" },
        { 503, "503 Service Unavailable" },
        { 299, "299 <unknown status code>" },
        { 600, "600 <unknown status code>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(status_with_reason(c.status), c.text);
}

TEST(LoginReply, the_whole_reply_is_decoded_before_success_is_looked_at)
{
    struct Case {
        std::string body;
        std::string result;  // "ok" / "refused" or the error
    };
    // The second row is a refusal whose data lacks a token: it yields the decoding error, not
    // "refused". Its column 98 is the brace that closes the data object; the outer object closes
    // at 99. A wrong type is placed at the last byte of the value, so the string "true" in the
    // third row, at columns 12 to 17, reports 17.
    Case const cases[] = {
        { R"({"success":true,"error":"ignored","data":{"user":{"id":"u","email":"e","name":"n","role":"r","organizationId":"o"},"redirectUrl":null,"token":"t"}})",
            "ok" },
        { R"({"success":false,"data":{"user":{"id":"u","email":"e","name":"n","role":"r","organizationId":"o"}}})",
            "missing field `token` at line 1 column 98" },
        { R"({"success":"true"})",
            "invalid type for field `success`: expected a boolean, found a string at line 1 column 17" },
        { R"({"success":1})",
            "invalid type for field `success`: expected a boolean, found integer 1 at line 1 column 12" },
        { R"({"success":false,"error":5})",
            "invalid type for field `error`: expected a string, found integer 5 at line 1 column 26" },
        { R"({"data":null})", "missing field `success` at line 1 column 13" },
        { R"({"success":false,"success":false})", "duplicate field `success` at line 1 column 26" },
        { R"({"success":true,"data":"x"})",
            "expected LoginData as an object or an array, found a string at line 1 column 26" },
        { R"({"success":false})", "refused" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto decoded = decode_login_response(bytes(c.body));
        // The error is tested first because the success flag exists only in a decoded reply.
        std::string result = !decoded ? decoded.error() : decoded->success ? "ok" : "refused";
        EXPECT_EQ(result, c.result);
    }
}
