// send_connector_message through a real headless host: the check order of the command frame and
// the opt-out guard's refusals, which come before any connector row is read.
#include "headless_client.h"
#include "headless_session.h"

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

}
}
