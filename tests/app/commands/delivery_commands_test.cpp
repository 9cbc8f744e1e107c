// send_connector_message through a real headless host: the check order of the command frame, the
// opt-out guard's refusals, which come before any connector row is read, and delivery through
// each messaging connector's loopback provider fake.
#include "headless_client.h"
#include "headless_session.h"
#include "provider_fake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarnu::test {
namespace {

using nlohmann::json;

class DeliveryCommands : public HeadlessSuite {
protected:
    void SetUp() override
    {
        m_client = start_host();
        ASSERT_TRUE(m_client);
    }
    HeadlessReply call(std::string const& command, json args = json::object())
    {
        auto reply = m_client->call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        return reply ? *reply : HeadlessReply {};
    }
    std::string error_of(std::string const& command, json args)
    {
        auto reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << reply.value.dump();
        return reply.error;
    }
    std::string insert_debtor(json data)
    {
        auto reply = call("insert_debtor",
            { { "input", { { "name", "Ann" }, { "surname", "Lee" }, { "email", nullptr }, { "phone", nullptr }, { "data", data } } } });
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? reply.value.at("id").get<std::string>() : std::string();
    }
    static json message(std::string code, std::string debtor)
    {
        return { { "connectorCode", code }, { "debtorId", debtor }, { "to", "+15550002" }, { "body", "Hello" }, { "subject", nullptr } };
    }

    std::unique_ptr<HeadlessClient> m_client;
};

TEST_F(DeliveryCommands, TheFrameChecksArgumentsSettingsAndTheDatabaseInOrder)
{
    EXPECT_EQ(error_of("send_connector_message", json::object()),
        "invalid args `connectorCode` for command `send_connector_message`: command send_connector_message missing required key connectorCode");
    EXPECT_EQ(error_of("send_connector_message", message("resend-email", "d")), "No organization ID found");
    ASSERT_TRUE(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).ok);
    EXPECT_EQ(error_of("send_connector_message", message("resend-email", "d")), "Database not unlocked");
}

TEST_F(DeliveryCommands, TheGuardRefusesBeforeAnyConnectorIsRead)
{
    ASSERT_TRUE(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).ok);
    ASSERT_TRUE(call("unlock_database", { { "password", "pw" } }).ok);
    auto opted_out = insert_debtor({ { "opt_out", { { "sms", true } } } });
    auto plain = insert_debtor(json::object());

    struct Case {
        std::string code;
        std::string debtor;
        std::string expected;
    };
    Case const cases[] = {
        { "twilio-sms", opted_out, "This debtor has opted out of SMS. Contact them through another channel or update their record." },
        { "mocean-sms", opted_out, "This debtor has opted out of SMS. Contact them through another channel or update their record." },
        { "resend-email", opted_out, "Connector resend-email is not enabled on this device" },
        { "gemini-ai", plain, "Connector 'gemini-ai' is not recognized by the compliance guard. Send blocked." },
        { "twilio-sms", "00000000-0000-4000-8000-000000000000", "The debtor record is not available on this device. Send blocked." },
        { "office-voice", plain, "Connector office-voice is not enabled on this device" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code + " " + c.debtor);
        EXPECT_EQ(error_of("send_connector_message", message(c.code, c.debtor)), c.expected);
    }
    auto communications = call("get_communications", { { "debtorId", opted_out } });
    ASSERT_TRUE(communications.ok) << communications.error;
    EXPECT_EQ(communications.value, json::array());
}


// A host whose messaging providers are loopback fakes, with every delivery connector enabled.
class DeliveryThroughProviders : public DeliveryCommands {
protected:
    void SetUp() override
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.arguments = {
            "--provider-url", "resend=" + m_resend.url(),
            "--provider-url", "twilio=" + m_twilio.url() + "/2010-04-01",
            "--provider-url", "mocean=" + m_mocean.url(),
        };
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
        ASSERT_TRUE(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).ok);
        ASSERT_TRUE(call("unlock_database", { { "password", "pw" } }).ok);
        seed("resend-email", R"({"apiKey":"re_key"})", R"({"from":"desk@tarnu.example"})");
        seed("twilio-sms", R"({"accountSid":"AC42","authToken":"tw_token"})", R"({"from":"+15550001"})");
        seed("mocean-sms", R"({"apiToken":"mo_token"})", R"({"from":"Tarnu"})");
        m_resend.reply(200, R"({"id":"email-1"})");
        m_twilio.reply(201, R"({"sid":"SM1","status":"queued"})");
        m_mocean.reply(202, R"({"messages":[{"status":0,"receiver":"15550002","msgid":"mo-1"}]})");
    }
    void seed(std::string code, std::string credential, std::string configuration)
    {
        auto reply = call("__test_seed_connector", { { "connectorCode", std::move(code) }, { "enabled", true },
                                                       { "credential", std::move(credential) },
                                                       { "configuration", std::move(configuration) } });
        ASSERT_TRUE(reply.ok) << reply.error;
    }
    std::size_t requests() { return m_resend.requests().size() + m_twilio.requests().size() + m_mocean.requests().size(); }

    ProviderFake m_resend;
    ProviderFake m_twilio;
    ProviderFake m_mocean;
};

TEST_F(DeliveryThroughProviders, EachDeliveryConnectorDeliversOnceAndLogsOneCommunication)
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
        auto debtor = insert_debtor(json::object());
        auto args = message(c.code, debtor);
        args["to"] = c.to;
        args["subject"] = "Your invoice";
        auto before = requests();
        auto sent = call("send_connector_message", args);
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(sent.value.at("success"), true) << sent.line;
        EXPECT_EQ(sent.value.at("provider_message_id"), c.message_id) << sent.line;
        EXPECT_EQ(requests(), before + 1);
        ASSERT_EQ(c.provider->requests().size(), 1u);
        EXPECT_NE(c.provider->last_request()->body.find("Hello"), std::string::npos) << c.provider->last_request()->raw;

        auto logged = call("get_communications", { { "debtorId", debtor } });
        ASSERT_TRUE(logged.ok) << logged.error;
        ASSERT_EQ(logged.value.size(), 1u) << logged.line;
        EXPECT_EQ(logged.value[0].value("type", ""), c.type);
        EXPECT_EQ(logged.value[0].value("direction", ""), "OUTBOUND");
        EXPECT_EQ(logged.value[0].value("content", ""), "Hello");
    }
}

TEST_F(DeliveryThroughProviders, AnOptedOutChannelIsBlockedWithItsTextAndReachesNoProvider)
{
    auto debtor = insert_debtor({ { "opt_out", { { "email", true }, { "sms", true } } } });
    struct Case {
        std::string code;
        std::string channel;
    };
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
