// list_local_connectors and test_connector_connection through a real headless host whose
// provider seams point at loopback fakes (plain HTTP for the messaging providers, TLS under
// test names for the AI providers, reached through the real address guard), with connector rows
// written as received connector events write them. Every reply, stdout line and stderr line is
// scanned for the stored credentials.
#include "child_process.h"
#include "headless_client.h"
#include "headless_session.h"
#include "provider_fake.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;

// TearDown searches the host's output for these exact strings, so a credential is covered only if
// it contains one of them. A row seeded with a new key needs that key added here, or a leak of it
// would pass unnoticed.
constexpr char const* SECRETS[]
    = { "re_SECRET_key", "tw_SECRET_token", "mo_SECRET_token", "AIza_SECRET_key", "sk_SECRET_key" };

// Runs one host per test against five fakes. SetUp starts it with the fakes' URLs, the tests seed
// rows and call commands through the helpers, and TearDown ends it and scans what it wrote, so the
// credential check applies to each test without being called.
class ConnectorCommands : public HeadlessSuite {
protected:
    void SetUp() override
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.stderr_file = m_logs.path() / "stderr.txt";
        // The openai-compatible connector has no --provider-url because its address comes from
        // base_url in the seeded configuration; it needs only the --resolve entry and the CA file.
        // Twilio's URL carries the /2010-04-01 path, which the request target must then begin
        // with.
        options.arguments = {
            "--provider-url",
            "resend=" + m_resend.url(),
            "--provider-url",
            "twilio=" + m_twilio.url() + "/2010-04-01",
            "--provider-url",
            "mocean=" + m_mocean.url(),
            "--provider-url",
            "gemini=" + m_gemini.url("gemini.provider.test"),
            "--resolve",
            "gemini.provider.test=127.0.0.1",
            "--resolve",
            "llm.provider.test=127.0.0.1",
            "--resolve",
            "closed.provider.test=127.0.0.1",
            "--ca-file",
            m_certificates.ca_file().string(),
        };
        // A failed start returns from SetUp before m_client is set, which is the null that
        // TearDown checks for.
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
    }

    void TearDown() override
    {
        if (!m_client)
            return;
        // The host is finished before its stderr file is read, so that what it writes while ending
        // is scanned too.
        auto finished = m_client->finish();
        EXPECT_TRUE(finished) << (finished ? "" : finished.error());
        std::ifstream file(m_logs.path() / "stderr.txt");
        std::string stderr_text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string stdout_text;
        for (auto const& line : m_client->lines())
            stdout_text += line + "\n";
        // An empty stdout would pass the searches below without proving anything. Stderr gets no
        // such check, since a quiet run may leave it empty.
        EXPECT_FALSE(stdout_text.empty());
        for (auto const* secret : SECRETS) {
            EXPECT_EQ(stdout_text.find(secret), std::string::npos) << "stdout holds " << secret;
            EXPECT_EQ(stderr_text.find(secret), std::string::npos) << "stderr holds " << secret;
        }
    }

    HeadlessReply call(std::string const& command, json args = json::object())
    {
        return expect_reply(*m_client, command, std::move(args));
    }
    // ASSERT_TRUE returns from this helper only. The calling test records the failure and runs on,
    // so a later mismatch may just follow from a failed step here.
    void ok(std::string const& command, json args = json::object())
    {
        auto reply = call(command, std::move(args));
        ASSERT_TRUE(reply.ok) << command << ": " << reply.error;
    }
    // Keys in `extra` are merged last and replace those of the same name; this is how a test adds
    // a tier, another organization or a credential stored as text. Seeding a code again makes the
    // new values the ones in force, which the error test uses to change one row step by step.
    void seed(std::string code, std::string credential, std::string configuration, bool enabled = true,
        json extra = json::object())
    {
        json args = { { "connectorCode", std::move(code) }, { "enabled", enabled },
            { "credential", std::move(credential) }, { "configuration", std::move(configuration) } };
        args.update(extra);
        ok("__test_seed_connector", args);
    }
    void sign_in_and_unlock()
    {
        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
    }
    // The rows go in as resend, twilio, mocean, gemini, openai, which is not code order, so the
    // list test can tell a sorted reply from one in insertion order. Only mocean gets an explicit
    // tier. The openai row is formatted at run time because its fake's port is known only then;
    // the doubled braces are fmt's escape for literal ones.
    void seed_all()
    {
        seed("resend-email", R"({"apiKey":"re_SECRET_key"})", R"({"from":"desk@tarnu.example"})");
        seed("twilio-sms", R"({"accountSid":"AC42","authToken":"tw_SECRET_token"})", R"({"from":"+15550001"})");
        seed("mocean-sms", R"({"apiToken":"mo_SECRET_token"})", R"({"from":"Tarnu"})", true, { { "tier", "TIER2" } });
        seed("gemini-ai", R"({"apiKey":"AIza_SECRET_key"})", R"({"model":"gemini-pro"})");
        seed("openai-compatible", R"({"apiKey":"sk_SECRET_key"})",
            fmt::format(R"({{"model":"m","base_url":"{}/v1"}})", m_openai.url("llm.provider.test")));
    }

    TempDir m_logs;
    // These names must match the ones passed to url() for the two TLS fakes. The member is
    // declared before those fakes because they take a pointer to it.
    TestCertificates m_certificates { { "gemini.provider.test", "llm.provider.test" } };
    ProviderFake m_resend;
    ProviderFake m_twilio;
    ProviderFake m_mocean;
    ProviderFake m_gemini { &m_certificates };
    ProviderFake m_openai { &m_certificates };
    int m_closed_port { ProviderFake().port() };  // bound once, then closed
    // Declared last, so it is destroyed first, while the fakes and the log directory the host uses
    // still exist.
    std::unique_ptr<HeadlessClient> m_client;
};

// Two rows are added that must stay out of the list: a disabled one and a second resend-email row
// under another organization. The exact comparison of codes catches either, the second as a
// duplicate resend-email.
TEST_F(ConnectorCommands, the_list_holds_the_enabled_rows_in_code_order_without_credentials)
{
    sign_in_and_unlock();
    seed_all();
    seed("custom-voice", "{}", "{}", false);
    seed("resend-email", R"({"apiKey":"re_SECRET_key"})", "{}", true, { { "organizationId", "org-other" } });

    auto reply = call("list_local_connectors");
    ASSERT_TRUE(reply.ok) << reply.error;
    // The raw line is parsed again as ordered_json because plain nlohmann::json sorts object keys
    // by name, which would lose the field order checked below.
    auto const listed = nlohmann::ordered_json::parse(reply.line).at("ok");
    ASSERT_TRUE(listed.is_array());
    std::vector<std::string> codes;
    for (auto const& record : listed) {
        codes.push_back(record.at("connector_code"));
        std::vector<std::string> keys;
        for (auto const& [key, value] : record.items()) {
            keys.push_back(key);
            EXPECT_TRUE(value.is_string()) << key;
        }
        // Comparing the whole key list fixes the order and also fails if a further field, such as
        // the credential, ever appears in a record.
        EXPECT_EQ(keys,
            (std::vector<std::string> {
                "connector_code", "tier", "status", "configuration", "source_device_id", "updated_at" }));
        EXPECT_EQ(record.at("status"), "ENABLED");
    }
    EXPECT_EQ(codes,
        (std::vector<std::string> { "gemini-ai", "mocean-sms", "openai-compatible", "resend-email", "twilio-sms" }));
    // Index 1 is mocean-sms in code order, after gemini-ai. Its configuration is compared as a
    // string because the reply carries the JSON text as stored, not a nested object.
    EXPECT_EQ(reply.value[1].at("tier"), "TIER2");
    EXPECT_EQ(reply.value[1].at("configuration"), R"({"from":"Tarnu"})");
    EXPECT_EQ(reply.value[1].at("source_device_id"), "aabbccddeeff00112233445566778899");
}

TEST_F(ConnectorCommands, each_connector_is_tested_against_its_fake)
{
    sign_in_and_unlock();
    seed_all();
    for (auto const* code : { "resend-email", "twilio-sms", "mocean-sms", "gemini-ai", "openai-compatible" }) {
        SCOPED_TRACE(code);
        auto reply = call("test_connector_connection", { { "connectorCode", code } });
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(reply.value.is_null());
    }
    EXPECT_EQ(m_resend.last_request()->target, "/domains");
    // The header is picked by position, so a change in the order in which request headers are sent
    // fails this line even if the token is right.
    EXPECT_EQ(m_resend.last_request()->headers.at(2).second, "Bearer re_SECRET_key");
    // The target joins the base path from --provider-url with the accountSid of the seeded
    // credential, AC42.
    EXPECT_EQ(m_twilio.last_request()->target, "/2010-04-01/Accounts/AC42.json");
    EXPECT_EQ(m_mocean.last_request()->target, "/rest/2/account/balance?mocean-resp-format=json");
    EXPECT_EQ(m_gemini.last_request()->target, "/v1beta/models");
    EXPECT_EQ(m_gemini.last_request()->headers.at(0).second, fmt::format("gemini.provider.test:{}", m_gemini.port()));
    // The seeded base_url ends in /v1 and the connector appends /models to it.
    EXPECT_EQ(m_openai.last_request()->target, "/v1/models");
}

// The steps depend on their order: the first call must come before the unlock, and later ones
// reseed a row or change a fake's reply to reach the next error.
TEST_F(ConnectorCommands, every_error_form_is_replied_as_its_text)
{
    // Uses EXPECT rather than ASSERT because a lambda that returns a value cannot contain ASSERT.
    // An unexpected success is therefore recorded, and the text comparison at the caller goes on.
    auto error_of = [&](json args) {
        auto reply = call("test_connector_connection", std::move(args));
        EXPECT_FALSE(reply.ok);
        return reply.error;
    };
    ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    EXPECT_EQ(error_of({ { "connectorCode", "resend-email" } }), "Database not unlocked");
    ok("unlock_database", { { "password", "pw" } });
    seed_all();

    EXPECT_EQ(error_of(json::object()),
        "invalid args `connectorCode` for command `test_connector_connection`: command test_connector_connection "
        "missing required key connectorCode");

    seed("resend-email", "", "", false);
    EXPECT_EQ(
        error_of({ { "connectorCode", "resend-email" } }), "Connector resend-email is not enabled on this device");
    // Codes are matched with their case: twilio-sms is enabled at this point, yet Twilio-sms is
    // answered like a row that is not.
    EXPECT_EQ(error_of({ { "connectorCode", "Twilio-sms" } }), "Connector Twilio-sms is not enabled on this device");
    // Shows that the refusals so far came before any request was sent to the provider.
    EXPECT_TRUE(m_resend.requests().empty());

    // The row has to be enabled, or the reply would be the not-enabled error and the adapter
    // lookup would not be reached.
    seed("custom-voice", "{}", "{}");
    EXPECT_EQ(error_of({ { "connectorCode", "custom-voice" } }), "No adapter registered for custom-voice");

    // The text holds a complete object followed by a stray x, so trailing characters count as
    // invalid too. Only the prefix is compared because the parser's own detail follows it.
    seed("twilio-sms", R"({"accountSid":"AC42","authToken":"tw_SECRET_token"})", "{\"from\": 1} x");
    EXPECT_TRUE(error_of({ { "connectorCode", "twilio-sms" } })
                    .starts_with("Stored connector configuration is not valid JSON: "));
    seed("twilio-sms", R"({"accountSid":"AC42","authToken":"tw_SECRET_token"})", R"({"from":"+1"})", true,
        { { "credentialAsText", true } });
    EXPECT_EQ(error_of({ { "connectorCode", "twilio-sms" } }),
        "Invalid column type Text at index: 0, name: credential_value");
    // The token is two spaces, so a value of blanks alone counts as empty.
    seed("twilio-sms", R"({"accountSid":"AC42","authToken":"  "})", R"({"from":"+1"})");
    EXPECT_EQ(error_of({ { "connectorCode", "twilio-sms" } }),
        "LocalConfigurationError: Twilio credential has empty 'authToken'");

    // For this 401 the provider's err_msg becomes part of the error text. In the 503 case below,
    // the body "down" is left out and only the status is reported.
    m_mocean.reply(401, R"({"messages":[{"status":1,"err_msg":"Authorization failed"}]})");
    EXPECT_EQ(error_of({ { "connectorCode", "mocean-sms" } }),
        "AuthenticationFailed: Mocean returned HTTP 401: Authorization failed");
    m_gemini.reply(503, "down");
    EXPECT_EQ(error_of({ { "connectorCode", "gemini-ai" } }), "ProviderTransientError: gemini returned HTTP 503");

    // A configured destination outside the test names is resolved by the system and screened.
    seed("openai-compatible", R"({"apiKey":"sk_SECRET_key"})", R"({"model":"m","base_url":"https://localhost:1/v1"})");
    auto refused = error_of({ { "connectorCode", "openai-compatible" } });
    EXPECT_TRUE(refused.starts_with("TransportError: prohibited destination address ")) << refused;
    seed("openai-compatible", R"({"apiKey":"sk_SECRET_key"})",
        R"({"model":"m","base_url":"https://llm.provider.test/v1/chat/completions"})");
    EXPECT_EQ(error_of({ { "connectorCode", "openai-compatible" } }),
        "LocalConfigurationError: base_url must not include the /chat/completions suffix");

    // A provider that does not accept connections.
    seed("openai-compatible", R"({"apiKey":"sk_SECRET_key"})",
        fmt::format(R"({{"model":"m","base_url":"https://closed.provider.test:{}/v1"}})", m_closed_port));
    // This name also leads to loopback, but through --resolve, so it gets past the address check
    // that refused localhost and fails at the connect itself.
    auto transport = error_of({ { "connectorCode", "openai-compatible" } });
    EXPECT_TRUE(transport.starts_with("TransportError: openai transport error: libcurl: ")) << transport;
}

}
}

namespace tarnu::test {
namespace {

// A Twilio provider that cannot be reached: the error text hides the account SID, whatever the
// SID, and the command answers (a SID that occurs in its own placeholder once hung the host).
class TwilioUnreachable : public HeadlessSuite { };

TEST_F(TwilioUnreachable, a_failed_call_answers_at_once_for_any_account_sid)
{
    int const closed_port = ProviderFake().port();  // bound once, then closed
    auto client = start_host({ "--provider-url", fmt::format("twilio=http://127.0.0.1:{}/2010-04-01", closed_port) });
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } })->ok);
    ASSERT_TRUE(client->call("unlock_database", { { "password", "pw" } })->ok);
    // send_connector_message takes a debtorId, so a debtor has to exist before the cases run.
    auto debtor = client->call("insert_debtor",
        { { "input",
            { { "name", "Ann" }, { "surname", "Lee" }, { "phone", "+15550002" }, { "data", json::object() } } } });
    ASSERT_TRUE(debtor && debtor->ok);
    auto const debtor_id = debtor->value.at("id").get<std::string>();

    struct Case {
        std::string sid;
        bool hidden;  // the SID cannot occur in the text (it is no part of the placeholder)
    };
    // The first four SIDs are all parts of "{accountSid}". Replacing "id" with the placeholder
    // leaves a text that contains "id" again, so a replacement that searched its own output would
    // never end. AC0123 is no part of it and can be checked for absence.
    Case const cases[]
        = { { "c", false }, { "id", false }, { "Sid", false }, { "accountSid", false }, { "AC0123", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sid);
        auto seeded = client->call("__test_seed_connector",
            { { "connectorCode", "twilio-sms" }, { "enabled", true },
                { "credential", json({ { "accountSid", c.sid }, { "authToken", "tw_SECRET_token" } }).dump() },
                { "configuration", R"({"from":"+15550001"})" } });
        ASSERT_TRUE(seeded && seeded->ok);

        // A short wait: a hang must fail the case, not the whole run.
        auto tested = client->wait_reply(
            client->send("test_connector_connection", { { "connectorCode", "twilio-sms" } }), std::chrono::seconds(15));
        ASSERT_TRUE(tested) << tested.error();
        EXPECT_TRUE(tested->error.starts_with("TransportError: HTTP transport error: libcurl: ")) << tested->error;
        // Sending is tried as well as testing, since both commands report the failed Accounts URL
        // and both texts must hide the SID.
        auto sent = client->wait_reply(client->send("send_connector_message",
                                           { { "connectorCode", "twilio-sms" }, { "debtorId", debtor_id },
                                               { "to", "+15550002" }, { "body", "Hello" }, { "subject", nullptr } }),
            std::chrono::seconds(15));
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_FALSE(sent->ok);
        for (auto const& text : { tested->error, sent->error }) {
            // The placeholder must come out whole. For the SID "id", masking it a second time
            // would give "{accountS{accountSid}}", which this search does not match.
            EXPECT_NE(text.find("/Accounts/{accountSid}"), std::string::npos) << text;
            // The reason must survive the masking: for the SID "c", replacing it throughout the
            // text would break up "connect" here and "/Accounts/" above.
            EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
            if (c.hidden) {
                EXPECT_EQ(text.find(c.sid), std::string::npos) << text;
            }
        }
    }
}

class ProviderFlags : public HeadlessSuite { };

TEST_F(ProviderFlags, the_clock_offset_moves_the_applications_timestamps)
{
    auto client = start_host({ "--now-offset", "315360000" });  // ten years of 365 days
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } })->ok);
    ASSERT_TRUE(client->call("unlock_database", { { "password", "pw" } })->ok);
    ASSERT_TRUE(client
                    ->call("__test_seed_connector",
                        { { "connectorCode", "resend-email" }, { "enabled", true }, { "credential", "{}" },
                            { "configuration", "{}" } })
                    ->ok);
    auto listed = client->call("list_local_connectors");
    ASSERT_TRUE(listed && listed->ok);
    auto const year = std::stoi(listed->value.at(0).at("updated_at").get<std::string>().substr(0, 4));
    auto const now
        = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    // 3650 days fall two or three leap days short of ten calendar years, so early in January the
    // year is only nine ahead: 2 January 2025 moves to 31 December 2034.
    EXPECT_GE(year, static_cast<int>(now.year()) + 9);
}

TEST(ProviderFlagParsing, a_gemini_url_its_connector_cannot_use_stops_the_host_with_the_reason)
{
    struct Case {
        std::string url;
        std::string reason;
    };
    // The first URL breaks both rules, plain http and an IP literal, and the scheme is what gets
    // reported. The second uses https, so that only the host is at fault.
    Case const cases[] = {
        { "http://127.0.0.1:8080", "base URL must use the https scheme" },
        { "https://127.0.0.1:8443", "base URL host must be a hostname, not an IP literal" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        TempDir logs;
        HeadlessOptions options;
        options.arguments = { "--provider-url", "gemini=" + c.url };
        options.stderr_file = logs.path() / "stderr.txt";
        auto client = HeadlessClient::start(options);
        // The start itself succeeds even though the host is about to refuse its arguments; the
        // refusal shows in the exit status and in stderr.
        ASSERT_TRUE(client) << client.error();
        auto status = (*client)->wait_exit(std::chrono::seconds(15));  // it refuses at start
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, 2);
        // Read only after the exit, when the host can write no more to it.
        std::ifstream file(logs.path() / "stderr.txt");
        std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(
            text.find("tarnu-headless: --provider-url: the Gemini connector cannot use " + c.url + ": " + c.reason),
            std::string::npos)
            << text;
    }
}

TEST(ProviderFlagParsing, malformed_seams_stop_the_host_with_its_usage)
{
    // In order: an unknown provider name, plain http to a host that is not loopback, no "=" and
    // URL, a resolve target that is no address, a CA file that does not exist, a fractional
    // offset, and a flag without its value.
    std::vector<std::vector<std::string>> const cases = {
        { "--provider-url", "sendgrid=https://x.example" },
        { "--provider-url", "resend=http://api.example.com" },
        { "--provider-url", "resend" },
        { "--resolve", "host=not-an-address" },
        { "--ca-file", "/nonexistent/ca.pem" },
        { "--now-offset", "1.5" },
        { "--resolve" },
    };
    for (auto const& arguments : cases) {
        // The last case has a single element, so arguments[1] is read only when it exists.
        SCOPED_TRACE(arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : ""));
        ChildOptions options;
        options.args = arguments;
        auto child = ChildProcess::spawn(built_executable("tarnu-headless"), options);
        ASSERT_TRUE(child) << child.error();
        EXPECT_EQ(child->wait(), 2);
    }
}

}
}
