// send_connector_message through a real headless host: the check order of the command frame, the
// opt-out guard's refusals, which come before any connector row is read, and delivery through
// each messaging connector's loopback provider fake. The other delivery commands (confirmation of
// uncertain sends, opt-out flags, the disclosure text) through the real application on a real
// encrypted database; sends of recommendations in copilot_flow_test.cpp.
#include "headless_client.h"
#include "headless_session.h"
#include "in_process_app.h"
#include "provider_fake.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace tarnu::test {
namespace {

using nlohmann::json;

// Starts one host per test and talks to it only through commands. SetUp leaves the host signed out
// with its database locked, so a test that needs more calls login and unlock_database itself; the
// first test relies on that bare state. The helpers build on each other: call sends a command,
// error_of and insert_debtor go through call, and message builds the arguments of one send.
class DeliveryCommands : public HeadlessSuite {
protected:
    void SetUp() override
    {
        m_client = start_host();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the other
        // methods can dereference m_client without a check.
        ASSERT_TRUE(m_client);
    }
    HeadlessReply call(std::string const& command, json args = json::object())
    {
        return expect_reply(*m_client, command, std::move(args));
    }
    // An unexpected success is recorded with the returned value, but the test goes on: the
    // caller's comparison of the error text then fails too, and the remaining cases of a table
    // still run.
    std::string error_of(std::string const& command, json args)
    {
        auto reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << reply.value.dump();
        return reply.error;
    }
    // Only `data` varies, because the opt-out flags live in it under `opt_out`. A refused insert
    // returns an empty id instead of letting at("id") throw, so the failure is reported with the
    // command's own error text.
    std::string insert_debtor(json data)
    {
        auto reply = call("insert_debtor",
            { { "input",
                { { "name", "Ann" }, { "surname", "Lee" }, { "email", nullptr }, { "phone", nullptr },
                    { "data", data } } } });
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? reply.value.at("id").get<std::string>() : std::string();
    }
    // The recipient is a phone number whatever the connector, which is enough where the send is
    // refused; the test that really delivers overrides `to` and `subject`. That test also searches
    // the provider's request for this body, so the two must stay in step.
    static json message(std::string code, std::string debtor)
    {
        return { { "connectorCode", code }, { "debtorId", debtor }, { "to", "+15550002" }, { "body", "Hello" },
            { "subject", nullptr } };
    }

    std::unique_ptr<HeadlessClient> m_client;
};

TEST_F(DeliveryCommands, the_frame_checks_arguments_settings_and_the_database_in_order)
{
    // The host is signed out and locked here, so all three conditions fail at once and the reply
    // shows which is looked at first. Each later step removes just one obstacle: complete
    // arguments, then the login. The debtor id "d" names no record, yet no lookup gets far enough
    // to complain.
    EXPECT_EQ(error_of("send_connector_message", json::object()),
        "invalid args `connectorCode` for command `send_connector_message`: command send_connector_message missing "
        "required key connectorCode");
    EXPECT_EQ(error_of("send_connector_message", message("resend-email", "d")), "No organization ID found");
    ASSERT_TRUE(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).ok);
    EXPECT_EQ(error_of("send_connector_message", message("resend-email", "d")), "Database not unlocked");
}

TEST_F(DeliveryCommands, the_guard_refuses_before_any_connector_is_read)
{
    ASSERT_TRUE(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).ok);
    ASSERT_TRUE(call("unlock_database", { { "password", "pw" } }).ok);
    // SMS is the only channel refused, so the same debtor shows both outcomes: blocked through the
    // two SMS connectors, let through by the guard for email.
    auto opted_out = insert_debtor({ { "opt_out", { { "sms", true } } } });
    auto plain = insert_debtor(json::object());

    struct Case {
        std::string code;
        std::string debtor;
        std::string expected;
    };
    // No connector is seeded in this test, so "is not enabled" means the guard passed the send and
    // the connector check stopped it. twilio-sms is just as unseeded, yet it replies with the
    // opt-out text or the missing debtor record, which proves the guard runs first. A connector
    // code the guard does not know is blocked, not waved through.
    Case const cases[] = {
        { "twilio-sms", opted_out,
            "This debtor has opted out of SMS. Contact them through another channel or update their record." },
        { "mocean-sms", opted_out,
            "This debtor has opted out of SMS. Contact them through another channel or update their record." },
        { "resend-email", opted_out, "Connector resend-email is not enabled on this device" },
        { "gemini-ai", plain, "Connector 'gemini-ai' is not recognized by the compliance guard. Send blocked." },
        { "twilio-sms", "00000000-0000-4000-8000-000000000000",
            "The debtor record is not available on this device. Send blocked." },
        { "office-voice", plain, "Connector office-voice is not enabled on this device" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code + " " + c.debtor);
        EXPECT_EQ(error_of("send_connector_message", message(c.code, c.debtor)), c.expected);
    }
    // Two SMS refusals and one connector refusal went to this debtor; none of them may leave an
    // entry in the communication log.
    auto communications = call("get_communications", { { "debtorId", opted_out } });
    ASSERT_TRUE(communications.ok) << communications.error;
    EXPECT_EQ(communications.value, json::array());
}

// Runs the commands in the test's own process, so a test can switch the session with sign_in and
// sign_out, close the database, and look at the stored rows with SQL. Every test begins signed in
// with an open database and undoes whichever of the two it wants to see missing.
class DeliverySettings : public InProcessApp {
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base version, so it has to be called explicitly, ahead of
        // the sign-in and the opening of the database.
        InProcessApp::SetUp();
        sign_in();
        open_database();
    }
    json data_of(std::string const& debtor)
    {
        // Reads the stored column itself and not a command's reply, so the tests see exactly what
        // was written. Text that is not JSON makes json::parse throw, which fails the test.
        return json::parse(query_text("SELECT data FROM debtors WHERE id = '" + debtor + "'"));
    }
};

TEST_F(DeliverySettings, an_opt_out_sets_one_channel_of_the_debtors_data_and_refuses_what_it_cannot_read)
{
    auto plain = insert_debtor();
    // The first flag creates the `opt_out` object. False is stored as an explicit value and not by
    // leaving the key out; the email flag that follows must be merged in beside it, so voice stays
    // false.
    ASSERT_EQ(value_of("set_debtor_opt_out", { { "debtorId", plain }, { "channel", "voice" }, { "value", false } }),
        Reply(nullptr));
    EXPECT_EQ(data_of(plain), json({ { "opt_out", { { "voice", false } } } }));
    ASSERT_EQ(value_of("set_debtor_opt_out", { { "debtorId", plain }, { "channel", "email" }, { "value", true } }),
        Reply(nullptr));
    EXPECT_EQ(data_of(plain), json({ { "opt_out", { { "email", true }, { "voice", false } } } }));

    auto odd = insert_debtor({ { "opt_out", "yes" } });
    // Counted after both inserts and both accepted changes, so only refused calls lie between this
    // count and the one it is compared with.
    auto const events_before = query_text("SELECT CAST(COUNT(*) AS TEXT) FROM sync_events");
    struct Case {
        json args;
        std::string expected;
    };
    // Channel names are matched exactly, so "Email" fails where "email" was accepted above, and
    // the text "true" is not converted to a boolean. The last case has a readable request but an
    // `opt_out` that is a string, which must be refused and not replaced by a fresh object.
    Case const cases[] = {
        { { { "debtorId", plain }, { "channel", "Email" }, { "value", true } }, "unknown channel: Email" },
        { { { "debtorId", plain }, { "channel", "phone" }, { "value", true } }, "unknown channel: phone" },
        { { { "debtorId", plain }, { "channel", "sms" }, { "value", "true" } },
            "invalid args `value` for command `set_debtor_opt_out`: invalid type: string \"true\", expected a "
            "boolean" },
        { { { "debtorId", "00000000-0000-4000-8000-000000000000" }, { "channel", "sms" }, { "value", true } },
            "Debtor not found or not in this organization" },
        { { { "debtorId", odd }, { "channel", "sms" }, { "value", true } }, "debtor.data.opt_out is not an object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(error_of("set_debtor_opt_out", c.args), c.expected);
    }
    EXPECT_EQ(data_of(odd), json({ { "opt_out", "yes" } }));
    EXPECT_EQ(query_text("SELECT CAST(COUNT(*) AS TEXT) FROM sync_events"), events_before)
        << "a refusal appends no change event";

    // The debtor exists, but under the first organization. The error is the same as for an id that
    // does not exist, so the reply does not tell the two apart.
    sign_in("org-2");
    EXPECT_EQ(error_of("set_debtor_opt_out", { { "debtorId", plain }, { "channel", "sms" }, { "value", true } }),
        "Debtor not found or not in this organization");
}

TEST_F(DeliverySettings, the_disclosure_text_is_read_without_settings_and_written_only_when_signed_in)
{
    EXPECT_EQ(value_of("get_disclosure_text"), Reply(nullptr));
    ASSERT_EQ(value_of("set_disclosure_text", { { "text", "  Reply STOP to opt out. " } }), Reply(nullptr));
    EXPECT_EQ(value_of("get_disclosure_text"), Reply("  Reply STOP to opt out. ")) << "stored unchanged";

    // The database stays open, so only the session is missing: reading still works, while writing
    // is refused and leaves the earlier text in place.
    sign_out();
    EXPECT_EQ(value_of("get_disclosure_text"), Reply("  Reply STOP to opt out. "));
    EXPECT_EQ(error_of("set_disclosure_text", { { "text", "other" } }), "No organization ID found");
    EXPECT_EQ(value_of("get_disclosure_text"), Reply("  Reply STOP to opt out. "));

    sign_in("org-2");
    // An empty text is a value of its own and reads back as "", unlike null, which means that no
    // text is set.
    ASSERT_EQ(value_of("set_disclosure_text", { { "text", "" } }), Reply(nullptr));
    EXPECT_EQ(value_of("get_disclosure_text"), Reply(""));
    EXPECT_EQ(query_text("SELECT organization_id FROM compliance_rules WHERE id = 1"), "org-1")
        << "kept from the first write";
    ASSERT_EQ(value_of("set_disclosure_text", { { "text", nullptr } }), Reply(nullptr));
    EXPECT_EQ(value_of("get_disclosure_text"), Reply(nullptr));
    // Puts a text back first, so that the call without arguments has something to clear; otherwise
    // the null read afterwards would prove nothing.
    ASSERT_EQ(value_of("set_disclosure_text", { { "text", "x" } }), Reply(nullptr));
    ASSERT_EQ(value_of("set_disclosure_text"), Reply(nullptr)) << "a missing text means none";
    EXPECT_EQ(value_of("get_disclosure_text"), Reply(nullptr));
    EXPECT_EQ(error_of("set_disclosure_text", { { "text", 5 } }),
        "invalid args `text` for command `set_disclosure_text`: invalid type: integer `5`, expected a string");
}

TEST_F(DeliverySettings, a_confirmation_of_an_unknown_attempt_replies_the_send_safety_error)
{
    // The answer must not depend on which outcome is being confirmed, since the attempt is not
    // found either way.
    for (bool delivered : { true, false }) {
        SCOPED_TRACE(delivered);
        EXPECT_EQ(
            error_of("confirm_uncertain_attempt", { { "attemptId", "no-such-attempt" }, { "delivered", delivered } }),
            "AttemptNotFound");
    }
}

TEST_F(DeliverySettings, the_data_directory_is_shown_without_sign_in_or_database)
{
    sign_out();
    close_database();
    auto const expected = (m_dir.path() / "com.tarnu.agent").string();
    EXPECT_EQ(value_of("get_app_data_dir"), Reply(expected));
    // An argument the command does not know is ignored, not refused.
    EXPECT_EQ(value_of("get_app_data_dir", { { "ignored", 1 } }), Reply(expected));
}

// Arguments, then the organization id, then the user id, then the slot: the first failure replies.
TEST_F(DeliverySettings, every_command_checks_arguments_settings_and_the_database_in_order)
{
    json const send = { { "recommendation_id", "r" }, { "connector_code", "resend-email" }, { "to", "a@b.example" },
        { "subject", nullptr }, { "draft_body", "b" } };
    struct Case {
        std::string command;
        json args;                // complete arguments
        std::string missing_key;  // the first key, reported when the arguments are empty; "" when there is none
        bool reads_organization;
        bool reads_user_id;
    };
    // The two flags must match what each command reads, because they choose the expected errors
    // below. set_debtor_opt_out, for example, needs an organization but no user, so with the user
    // id missing it gets as far as the database check.
    Case const cases[] = {
        { "send_recommendation", { { "input", send } }, "input", true, true },
        { "confirm_uncertain_attempt", { { "attemptId", "a" }, { "delivered", false } }, "attemptId", true, true },
        { "set_debtor_opt_out", { { "debtorId", "d" }, { "channel", "sms" }, { "value", true } }, "debtorId", true,
            false },
        { "set_disclosure_text", { { "text", "t" } }, "", true, false },
        { "get_disclosure_text", json::object(), "", false, false },
    };
    // Stays closed for the whole test, so a call that passes every earlier check still ends at
    // "Database not unlocked" and changes nothing.
    close_database();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        sign_out();
        if (!c.missing_key.empty()) {
            EXPECT_EQ(error_of(c.command, json::object()),
                fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", c.missing_key,
                    c.command));
        }
        if (c.reads_organization) {
            EXPECT_EQ(error_of(c.command, c.args), "No organization ID found");
        }
        // Signs in with an organization but no user id, the one state that separates the commands
        // that read the user id from those that go straight on to the database. The sign_out at
        // the top of the loop clears the session the previous case left behind.
        sign_in("org-1", std::nullopt);
        EXPECT_EQ(error_of(c.command, c.args), c.reads_user_id ? "No user ID found" : "Database not unlocked");
        sign_in();
        EXPECT_EQ(error_of(c.command, c.args), "Database not unlocked");
    }
    // The channel is checked before the slot.
    EXPECT_EQ(error_of("set_debtor_opt_out", { { "debtorId", "d" }, { "channel", "fax" }, { "value", true } }),
        "unknown channel: fax");
    EXPECT_EQ(error_of("send_recommendation", { { "input", { { "recommendation_id", "r" } } } }),
        "invalid args `input` for command `send_recommendation`: missing field `connector_code`");
}

// A host whose messaging providers are loopback fakes, with every delivery connector enabled.
class DeliveryThroughProviders : public DeliveryCommands {
protected:
    // Does not call the base SetUp, because the provider addresses have to be given when the host
    // starts. The fakes are members, so they exist and have their addresses before this runs.
    void SetUp() override
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.arguments = {
            "--provider-url",
            "resend=" + m_resend.url(),
            "--provider-url",
            "twilio=" + m_twilio.url() + "/2010-04-01",
            "--provider-url",
            "mocean=" + m_mocean.url(),
        };
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
        ASSERT_TRUE(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).ok);
        ASSERT_TRUE(call("unlock_database", { { "password", "pw" } }).ok);
        seed("resend-email", R"({"apiKey":"re_key"})", R"({"from":"desk@tarnu.example"})");
        seed("twilio-sms", R"({"accountSid":"AC42","authToken":"tw_token"})", R"({"from":"+15550001"})");
        seed("mocean-sms", R"({"apiToken":"mo_token"})", R"({"from":"Tarnu"})");
        // Each fake answers with its own status and message id, so a test can tell from the reply
        // which provider's answer came back.
        m_resend.reply(200, R"({"id":"email-1"})");
        m_twilio.reply(201, R"({"sid":"SM1","status":"queued"})");
        m_mocean.reply(202, R"({"messages":[{"status":0,"receiver":"15550002","msgid":"mo-1"}]})");
    }
    void seed(std::string code, std::string credential, std::string configuration)
    {
        auto reply = call("__test_seed_connector",
            { { "connectorCode", std::move(code) }, { "enabled", true }, { "credential", std::move(credential) },
                { "configuration", std::move(configuration) } });
        ASSERT_TRUE(reply.ok) << reply.error;
    }
    // Sums over all three fakes, so a request that goes to the wrong provider is counted as well.
    std::size_t requests()
    {
        return m_resend.requests().size() + m_twilio.requests().size() + m_mocean.requests().size();
    }

    ProviderFake m_resend;
    ProviderFake m_twilio;
    ProviderFake m_mocean;
};

TEST_F(DeliveryThroughProviders, each_delivery_connector_delivers_once_and_logs_one_communication)
{
    struct Case {
        std::string code;
        std::string to;
        ProviderFake* provider;
        std::string message_id;
        std::string type;
    };
    Case const cases[] = {
        { "resend-email", "ann@example.com", &m_resend, "email-1", "EMAIL" },
        { "twilio-sms", "+15550002", &m_twilio, "SM1", "SMS" },
        { "mocean-sms", "+15550002", &m_mocean, "mo-1", "SMS" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        // A new debtor for each case keeps the log check exact: one send must give one entry, with
        // nothing left from the case before.
        auto debtor = insert_debtor(json::object());
        auto args = message(c.code, debtor);
        args["to"] = c.to;
        args["subject"] = "Your invoice";
        auto before = requests();
        auto sent = call("send_connector_message", args);
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(sent.value.at("success"), true) << sent.line;
        EXPECT_EQ(sent.value.at("provider_message_id"), c.message_id) << sent.line;
        // The total shows that nothing was sent twice or to another provider; the next check shows
        // that the one request reached the right fake. That check expects a count of 1, so it
        // holds only while each provider appears in a single case.
        EXPECT_EQ(requests(), before + 1);
        ASSERT_EQ(c.provider->requests().size(), 1u);
        // The search is for one plain word because request formats differ by provider; letters
        // alone look the same in JSON and in a form-encoded body.
        EXPECT_NE(c.provider->last_request()->body.find("Hello"), std::string::npos) << c.provider->last_request()->raw;

        auto logged = call("get_communications", { { "debtorId", debtor } });
        ASSERT_TRUE(logged.ok) << logged.error;
        ASSERT_EQ(logged.value.size(), 1u) << logged.line;
        EXPECT_EQ(logged.value[0].value("type", ""), c.type);
        EXPECT_EQ(logged.value[0].value("direction", ""), "OUTBOUND");
        EXPECT_EQ(logged.value[0].value("content", ""), "Hello");
    }
}

TEST_F(DeliveryThroughProviders, an_opted_out_channel_is_blocked_with_its_text_and_reaches_no_provider)
{
    auto debtor = insert_debtor({ { "opt_out", { { "email", true }, { "sms", true } } } });
    struct Case {
        std::string code;
        std::string channel;
    };
    // The connectors are enabled and would deliver, so the opt-out alone stops these sends. The
    // text names the channel as "Email" or "SMS", while the stored flags use the keys `email` and
    // `sms`.
    Case const cases[] = { { "resend-email", "Email" }, { "twilio-sms", "SMS" }, { "mocean-sms", "SMS" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_of("send_connector_message", message(c.code, debtor)),
            "This debtor has opted out of " + c.channel
                + ". Contact them through another channel or update their record.");
    }
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(call("get_communications", { { "debtorId", debtor } }).value, json::array());
}

}
}
