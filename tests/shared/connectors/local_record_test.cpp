// The device's connector rows: the page's list and the settings of one enabled connector.
#include "connectors/local_record.h"

#include "connector_rows.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

using test::SeedConnector;

// Checks how connector rows in the device database are listed for a page and loaded for use. Tests
// seed rows into a test database, then call the list or the load function for one organization and
// compare what comes back. The two functions treat a bad configuration differently: the list
// passes its text through, while the load parses it and fails. Loading has three outcomes, namely
// an error, success without a value, and success with settings. GoogleTest makes a new fixture
// object for each test, so seeded rows do not carry over.
class LocalRecords : public ::testing::Test {
protected:
    void seed(SeedConnector row) { test::seed_connector(database.db(), row); }
    test::TestDatabase database;
};

TEST_F(LocalRecords, the_list_holds_the_organizations_enabled_rows_by_code_without_the_credential)
{
    // Seeded out of alphabetical order, so that the order of the result has to come from the query
    // and not from insertion.
    seed({ .connector_code = "twilio-sms",
        .credential = R"({"accountSid":"AC1","authToken":"secret-1"})",
        .configuration = R"({"from":"+1"})" });
    seed({ .connector_code = "mocean-sms",
        .tier = "TIER2",
        .credential = R"({"apiToken":"secret-2"})",
        .configuration = R"({ "from" : "X" })" });
    seed({ .connector_code = "resend-email", .enabled = false });
    seed({ .organization_id = "org-2", .connector_code = "gemini-ai", .credential = R"({"apiKey":"secret-3"})" });
    // A configuration that is not JSON is listed with its text unchanged.
    seed({ .connector_code = "gemini-ai", .credential = R"({"apiKey":"secret-4"})", .configuration = "{} x" });

    auto list = list_local_connectors(database.db(), "org-1");
    ASSERT_TRUE(list) << list.error();
    // Five rows were seeded, and the disabled one and the one of org-2 drop out. Stopping here on
    // a wrong size keeps the indexing below within bounds.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].connector_code, "gemini-ai");
    EXPECT_EQ((*list)[0].configuration, "{} x");
    EXPECT_EQ((*list)[1].connector_code, "mocean-sms");
    EXPECT_EQ((*list)[1].tier, "TIER2");
    EXPECT_EQ((*list)[1].status, "ENABLED");
    // The odd spacing must survive, which shows that the list returns the stored text and does not
    // parse and rewrite it.
    EXPECT_EQ((*list)[1].configuration, R"({ "from" : "X" })");
    EXPECT_EQ((*list)[1].source_device_id, "00112233445566778899aabbccddeeff");
    EXPECT_EQ((*list)[1].updated_at, "2030-01-02T03:04:05+00:00");
    EXPECT_EQ((*list)[2].connector_code, "twilio-sms");

    // An organization without rows is a success with an empty list, not an error.
    auto empty = list_local_connectors(database.db(), "org-3");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(LocalRecords, a_list_row_that_cannot_be_read_fails_the_list)
{
    seed({ .connector_code = "resend-email", .credential = "{}" });
    // X'41' is a blob literal, and SQLite stores a blob as it is even in a column with text
    // affinity. Reading the tier as text then fails by type, although the byte is a plain letter.
    database.exec("UPDATE local_connectors SET tier = X'41'");
    auto list = list_local_connectors(database.db(), "org-1");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Invalid column type Blob at index: 1, name: tier");
}

TEST_F(LocalRecords, loading_gives_the_stored_bytes_and_the_parsed_configuration)
{
    // The credential ends in a newline that must come back, since its bytes are handed over
    // untouched. The blanks around the configuration disappear, because that is parsed.
    seed({ .connector_code = "resend-email",
        .credential = "{\"apiKey\":\"k\"}\n",
        .configuration = R"( {"from":"a@b.example","x":[1,2.5,null]} )" });
    auto settings = load_enabled_connector(database.db(), "org-1", "resend-email");
    ASSERT_TRUE(settings) << settings.error();
    // The outer check is for a failed read, this one for a row that was found.
    ASSERT_TRUE(*settings);
    EXPECT_EQ(std::string((*settings)->credential_value.begin(), (*settings)->credential_value.end()),
        "{\"apiKey\":\"k\"}\n");
    EXPECT_EQ((*settings)->configuration, nlohmann::json::parse(R"({"from":"a@b.example","x":[1,2.5,null]})"));
}

struct LoadCase {
    char const* name;
    SeedConnector row;
    char const* code;
    // False with no error means that the load succeeds but finds nothing.
    bool present = false;
    // A prefix of the expected error, or null when the load must succeed.
    char const* error = nullptr;
};

TEST_F(LocalRecords, loading_is_exact_and_a_malformed_row_fails_only_its_load)
{
    // Disabled, missing and nearly matching rows are not errors. A configuration of JSON null is
    // valid and counts as present, whereas trailing text or 200 nested arrays count as invalid
    // JSON. The credential must be stored as a blob, so the same characters stored as text are
    // refused.
    LoadCase const cases[] = {
        { "disabled row", { .connector_code = "resend-email", .enabled = false }, "resend-email" },
        { "no row", { .connector_code = "twilio-sms", .credential = "{}" }, "mocean-sms" },
        { "other letter case", { .connector_code = "resend-email", .credential = "{}" }, "Resend-email" },
        { "trailing blank", { .connector_code = "resend-email", .credential = "{}" }, "resend-email " },
        { "other organization", { .organization_id = "org-2", .connector_code = "resend-email", .credential = "{}" },
            "resend-email" },
        { "null configuration", { .connector_code = "resend-email", .credential = "{}", .configuration = "null" },
            "resend-email", true },
        { "configuration with trailing text",
            { .connector_code = "resend-email", .credential = "{}", .configuration = "{} x" }, "resend-email", false,
            "Stored connector configuration is not valid JSON: " },
        { "configuration too deep",
            { .connector_code = "resend-email",
                .credential = "{}",
                .configuration = std::string(200, '[') + std::string(200, ']') },
            "resend-email", false, "Stored connector configuration is not valid JSON: " },
        { "credential stored as text",
            { .connector_code = "resend-email", .credential = "{}", .credential_as_text = true }, "resend-email", false,
            "Invalid column type Text at index: 0, name: credential_value" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each row, because most cases use the same organization and code and
        // must not see each other's rows.
        test::TestDatabase fresh;
        test::seed_connector(fresh.db(), c.row);
        auto loaded = load_enabled_connector(fresh.db(), "org-1", c.code);
        if (c.error) {
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->has_value(), c.present);
        if (c.present) {
            // The only present case stores the text null, so the settings exist and hold a JSON
            // null.
            EXPECT_TRUE((*loaded)->configuration.is_null());
        }
    }
}

}
}
