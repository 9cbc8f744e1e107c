// A long debtor list goes out while it is read. Through a real host: every row arrives once, in
// list order, beside the same list read straight from the host's database; a list that fails
// after its first pieces went out ends with the error, which the reader takes as the outcome;
// and the host writes whole lines afterwards (the next reply and an event are not caught inside
// the failed one).
#include "database/open.h"
#include "headless_client.h"
#include "headless_session.h"
#include "records/debtors.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;

// Enough rows that the reply is several pieces long.
constexpr int DEBTORS = 1500;

class LongListThroughTheHost : public HeadlessSuite {
protected:
    void SetUp() override
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.data_home = m_data_home.path();
        options.config_home = m_config_home.path();
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
        std::vector<std::int64_t> ids;
        for (int i = 0; i < DEBTORS; ++i) {
            json data
                = { { "notes", fmt::format("Prefers contact in the morning; case file {:05} of the spring batch.", i) },
                      { "contacts", { { "phone1", fmt::format("+1 555 {:04}", i) } } }, { "score", i } };
            json input = { { "name", fmt::format("Name{}", i % 7) }, { "surname", fmt::format("Surname{:05}", i) },
                { "email", fmt::format("user{}@example.com", i) }, { "phone", nullptr }, { "data", data } };
            ids.push_back(m_client->send("insert_debtor", { { "input", input } }));
        }
        for (auto id : ids) {
            auto reply = m_client->wait_reply(id);
            ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : reply.error());
        }
    }

    json ok(std::string const& command, json args = json::object())
    {
        return expect_ok(*m_client, command, std::move(args));
    }

    Connection open_database()
    {
        auto db = open_host_database(*m_client, "pw");
        if (!db)
            throw std::runtime_error(db.error());
        return std::move(*db);
    }

    TempDir m_data_home;
    TempDir m_config_home;
    std::unique_ptr<HeadlessClient> m_client;
};

TEST_F(LongListThroughTheHost, every_row_arrives_once_in_list_order_as_the_library_reads_it)
{
    auto organization = ok("get_organization_id").get<std::string>();
    auto db = open_database();
    auto expected = get_primary_debtors(db, organization);
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_EQ(expected->size(), static_cast<std::size_t>(DEBTORS));

    auto reply = expect_reply(*m_client, "get_primary_debtors");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_GT(reply.line.size(), 2u * 256 * 1024) << "the list should take several pieces";
    ASSERT_EQ(reply.value.size(), expected->size());
    for (std::size_t i = 0; i < expected->size(); ++i) {
        auto const& row = reply.value[i];
        auto const& want = (*expected)[i];
        ASSERT_EQ(row["id"], want.id) << "row " << i;
        EXPECT_EQ(row["surname"], want.surname);
        EXPECT_EQ(row["email"], *want.email);
        EXPECT_TRUE(row["phone"].is_null());
        EXPECT_EQ(row["data"], want.data.parse());
    }
    // Every role's list takes the same path, in the same order.
    auto everyone = get_debtors(db, organization);
    ASSERT_TRUE(everyone) << everyone.error();
    auto all = expect_reply(*m_client, "get_debtors");
    ASSERT_TRUE(all.ok) << all.error;
    ASSERT_EQ(all.value.size(), everyone->size());
    for (std::size_t i = 0; i < everyone->size(); ++i)
        ASSERT_EQ(all.value[i]["id"], (*everyone)[i].id) << "row " << i;
    // The search takes the same path.
    auto found = expect_reply(*m_client, "search_primary_debtors", { { "query", "Surname010" } });
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value.size(), 100u);
}

TEST_F(LongListThroughTheHost, a_list_that_fails_after_its_first_pieces_ends_with_the_error)
{
    {
        // The last row in list order gets a creation time no debtor can carry.
        auto db = open_database();
        ASSERT_TRUE(
            db.exec(fmt::format("UPDATE debtors SET created_at = x'00' WHERE surname = 'Surname{:05}'", DEBTORS - 1)));
    }
    for (char const* command : { "get_primary_debtors", "get_debtors" }) {
        SCOPED_TRACE(command);
        auto reply = expect_reply(*m_client, command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Invalid column type Blob at index: 7, name: created_at");
        EXPECT_TRUE(reply.line.starts_with(R"({"id":)")) << reply.line.substr(0, 40);
        EXPECT_NE(reply.line.find(R"(,"ok":[{)"), std::string::npos) << "the rows before the failure went out first";
        EXPECT_TRUE(reply.line.ends_with(R"(}],"err":"Invalid column type Blob at index: 7, name: created_at"})"))
            << reply.line.substr(reply.line.size() - std::min<std::size_t>(reply.line.size(), 120));
        EXPECT_TRUE(json::accept(reply.line));
    }

    // The host goes on writing whole lines: an event and the next reply each have their own.
    ok("__test_emit", { { "event", "after-the-list" }, { "payload", 1 } });
    EXPECT_TRUE(m_client->wait_event("after-the-list"));
    EXPECT_EQ(ok("get_debtor_count"), DEBTORS);
    for (auto const& line : m_client->lines())
        EXPECT_TRUE(json::accept(line)) << line.substr(0, 80);
}

}
}
