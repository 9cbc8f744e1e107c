// One analysis end to end: the connector choice on real rows, the adapter through the registry,
// and the OpenAI-compatible provider played by a TLS fake behind the real address guard.
#include "copilot/analysis.h"

#include "adapter_fixture.h"
#include "connector_rows.h"
#include "copilot_seed.h"
#include "db_fixture.h"

#include "connectors/registry.h"

#include <fmt/format.h>

namespace tarnu {
namespace {

using test::SeedConnector;
using test::TestDatabase;

// Fixed clock for the analyses. Against it the debt seeded with due date 2030-03-01 is 92 full
// days late (31 + 30 + 31), whatever the real date is. The dereference relies on the literal
// staying a full date-time with an offset.
UtcTime const NOW = *parse_rfc3339("2030-06-01T12:00:00+00:00");

nlohmann::json valid_answer()
{
    return {
        { "recommendation",
            { { "channel", "EMAIL" }, { "priority", "HIGH" }, { "tone", "FIRM" }, { "timing", "WITHIN_24_HOURS" },
                { "rationale", "Long overdue." } } },
        { "draft", { { "subject", "Your account" }, { "body", "Please call us." } } },
        { "riskFlags", { "disputed" } },
    };
}

// Wraps an answer in a provider reply. The answer travels as a JSON string, so dump() escapes its
// quotes and it has to be parsed a second time after the reply. The extra braces after choices
// make it an array holding one object.
std::string chat_reply(std::string const& content)
{
    return nlohmann::json {
        { "id", "chat-1" }, { "choices", { { { "message", { { "content", content } } } } } }
    }.dump();
}

TEST(AnalyzeErrors, show_their_fixed_texts)
{
    struct Case {
        AnalyzeError error;
        std::string text;
    } const cases[] = {
        { analyze_error::NoAiConnector {}, "no enabled AI connector on this device" },
        { analyze_error::DebtorMissing {}, "debtor not found" },
        { analyze_error::StoreFailure { R"(ContextInvalid("x"))" }, R"(store error: ContextInvalid("x"))" },
        { analyze_error::DatabaseFailure { "disk I/O error" }, "database error: disk I/O error" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(analyze_error_display(c.error), c.text);
}

class ConnectorChoice : public ::testing::Test {
protected:
    void seed(SeedConnector row) { test::seed_connector(database.db(), row); }
    TestDatabase database;
};

TEST_F(ConnectorChoice, follows_the_fixed_order_over_readable_enabled_rows_of_the_organization)
{
    struct Case {
        std::string name;
        std::vector<SeedConnector> rows;
        std::optional<std::string> code;  // nullopt: nothing chosen
        std::string model;
    };
    std::string const openai_config = R"({"model":"m-2","base_url":"https://llm.example.com/v1"})";
    // In the first case the OpenAI row is inserted first and gemini-ai still wins, so insertion
    // order does not decide. A disabled row, or one whose credential is stored as text, is passed
    // over without an error and the next code gets its turn. A bad configuration does not
    // disqualify a row: the number 5 as model, or the trailing x after {}, still selects
    // gemini-ai, with an empty model.
    std::vector<Case> const cases = {
        { "both enabled",
            { { .connector_code = "openai-compatible", .credential = "{}", .configuration = openai_config },
                { .connector_code = "gemini-ai", .credential = "{}", .configuration = R"( {"model":"g-1"} )" } },
            "gemini-ai", "g-1" },
        { "gemini disabled",
            { { .connector_code = "gemini-ai", .enabled = false },
                { .connector_code = "openai-compatible", .credential = "{}", .configuration = openai_config } },
            "openai-compatible", "m-2" },
        { "gemini credential stored as text",
            { { .connector_code = "gemini-ai", .credential = "{}", .credential_as_text = true },
                { .connector_code = "openai-compatible", .credential = "{}", .configuration = openai_config } },
            "openai-compatible", "m-2" },
        { "model a number",
            { { .connector_code = "gemini-ai", .credential = "{}", .configuration = R"({"model":5})" } }, "gemini-ai",
            "" },
        { "configuration not JSON", { { .connector_code = "gemini-ai", .credential = "{}", .configuration = "{} x" } },
            "gemini-ai", "" },
        { "another organization's only",
            { { .organization_id = "org-2", .connector_code = "gemini-ai", .credential = "{}" } }, std::nullopt, "" },
        { "messaging connectors only", { { .connector_code = "resend-email", .credential = "{}" } }, std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so a row left by the case before could win the choice
        // here.
        database.exec("DELETE FROM local_connectors");
        for (auto const& row : c.rows)
            seed(row);
        auto selection = select_ai_connector(database.db(), "org-1");
        ASSERT_EQ(selection.has_value(), c.code.has_value());
        if (!selection)
            continue;
        EXPECT_EQ(selection->connector_code, *c.code);
        EXPECT_EQ(selection->model, c.model);
        EXPECT_EQ(selection->credential_value, std::vector<std::uint8_t>({ '{', '}' }));
    }
}

TEST_F(ConnectorChoice, a_configuration_that_is_not_json_reaches_the_factory_as_null_and_is_refused)
{
    seed({ .connector_code = "gemini-ai", .credential = R"({"apiKey":"k"})", .configuration = "not json" });
    auto selection = select_ai_connector(database.db(), "org-1");
    ASSERT_TRUE(selection);
    EXPECT_TRUE(selection->configuration.is_null());
    auto adapter = build_ai_adapter(*selection);
    ASSERT_FALSE(adapter);
    // The refusal is reported as a database failure, with the build step and the error kind in
    // front. Comparing just the start leaves the factory's own wording free.
    EXPECT_TRUE(
        analyze_error_display(adapter.error()).starts_with("database error: adapter build: LocalConfigurationError: "))
        << analyze_error_display(adapter.error());
}

TEST_F(ConnectorChoice, a_configuration_nested_beyond_the_limit_reads_as_null)
{
    // As a received connector change could store it: deep enough to overflow any recursive copy.
    std::string const deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The brackets are balanced, 100,000 opened and closed, so the text is well-formed JSON and
    // its depth is what makes it read as null. Selection still succeeds; the refusal comes later,
    // when the adapter is built.
    seed({ .connector_code = "gemini-ai", .credential = R"({"apiKey":"k"})", .configuration = deep });
    auto selection = select_ai_connector(database.db(), "org-1");
    ASSERT_TRUE(selection);
    EXPECT_TRUE(selection->configuration.is_null());
    EXPECT_FALSE(build_ai_adapter(*selection));
}

TEST_F(ConnectorChoice, an_unregistered_code_is_no_connector)
{
    // Built by hand, without a database row, to reach build_ai_adapter with an unregistered code.
    // The result is the same error as having no connector at all, not a build failure.
    auto adapter = build_ai_adapter(AiConnectorSelection { "claude-ai", "", {}, nullptr });
    ASSERT_FALSE(adapter);
    EXPECT_EQ(analyze_error_display(adapter.error()), "no enabled AI connector on this device");
}

// Joins a database, holding one debtor with an overdue debt and one enabled connector, to the fake
// provider of the base class. The base is constructed first, which lets the constructor body put
// base() into the stored base_url.
class Analysis : public test::ProviderFakeTest {
protected:
    Analysis()
        : ProviderFakeTest("llm.provider.test")
    {
        debtor_id = database.seed_debtor("org-1");
        test::seed_debt(database, debtor_id, { .amount = 250.0, .due_date = "2030-03-01T00:00:00+00:00" });
        // In the format string doubled braces stand for literal ones, and the single {} takes the
        // result of base().
        test::seed_connector(database.db(),
            { .connector_code = "openai-compatible",
                .credential = R"({"apiKey":"sk-secret-1"})",
                .configuration = fmt::format(R"({{"model":"conf-model","base_url":"{}/v1"}})", base()) });
    }

    // Runs the steps in the order they depend on each other: select the row, build the adapter
    // from it, run the analysis. GoogleTest's ASSERT macros need a function returning void, so
    // each check is an EXPECT followed by an explicit return that keeps a failed step from being
    // dereferenced.
    std::expected<RecommendationRecord, AnalyzeError> analyze(std::string const& debtor)
    {
        auto selection = select_ai_connector(database.db(), "org-1");
        EXPECT_TRUE(selection);
        if (!selection)
            return std::unexpected<AnalyzeError>(analyze_error::NoAiConnector {});
        auto adapter = build_ai_adapter(*selection, seams());
        EXPECT_TRUE(adapter);
        if (!adapter)
            return std::unexpected(adapter.error());
        return run_copilot_analysis(database.db(), "org-1", debtor, selection->model, **adapter, "user-1", NOW);
    }

    TestDatabase database;
    std::string debtor_id;
};

TEST_F(Analysis, stores_the_pending_recommendation_from_the_providers_answer)
{
    m_fake.reply(200, chat_reply(valid_answer().dump()));
    auto record = analyze(debtor_id);
    ASSERT_TRUE(record) << analyze_error_display(record.error());
    EXPECT_EQ(record->source, RecommendationSource::Ai);
    EXPECT_EQ(record->ai_connector_code, "openai-compatible");
    EXPECT_EQ(record->created_by, "user-1");
    EXPECT_EQ(record->priority, Priority::High);
    EXPECT_EQ(record->tone, Tone::Firm);
    EXPECT_EQ(record->timing, Timing::Within24Hours);
    EXPECT_EQ(record->draft_subject, "Your account");
    EXPECT_EQ(record->draft_body, "Please call us.");
    EXPECT_EQ(record->risk_flags, std::vector<std::string>({ "disputed" }));
    EXPECT_EQ(record->status, RecommendationStatus::Pending);
    EXPECT_EQ(database.count_rows("recommendations"), 1);

    // The request carried the configured model and no personal data of the debtor.
    auto request = m_fake.last_request();
    ASSERT_TRUE(request);
    auto body = nlohmann::json::parse(request->body);
    EXPECT_EQ(body["model"], "conf-model");
    // Searching the raw body rather than chosen fields also catches a name inside a nested prompt
    // string.
    EXPECT_EQ(request->body.find("Ann"), std::string::npos);
    EXPECT_EQ(request->body.find("Lee"), std::string::npos);
}

// Each of these provider failures still ends in a successful result with a stored draft. The
// source marks it as the fallback, while the connector code still names the connector that was
// tried.
TEST_F(Analysis, a_failing_or_unusable_provider_stores_the_fallback_draft)
{
    struct Case {
        std::string name;
        int status;
        std::string body;
    } const cases[] = {
        { "provider error", 500, R"({"error":{"message":"overloaded"}})" },
        { "refused credentials", 401, R"({"error":"bad key"})" },
        { "answer not JSON", 200, chat_reply("Sure! Here is the plan.") },
        { "answer with a wrong channel", 200, chat_reply([] {
             // The lambda runs on the spot and changes one field of a valid answer, so the channel
             // is the sole reason for the fallback.
             auto a = valid_answer();
             a["recommendation"]["channel"] = "SMS";
             return a.dump();
         }()) },
        { "reply not a chat completion", 200, R"({"choices":[]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.reply(c.status, c.body);
        auto record = analyze(debtor_id);
        ASSERT_TRUE(record) << analyze_error_display(record.error());
        EXPECT_EQ(record->source, RecommendationSource::Fallback);
        EXPECT_EQ(record->ai_connector_code, "openai-compatible");
        EXPECT_EQ(record->draft_subject, "Payment reminder");
        EXPECT_EQ(record->draft_body, "Please contact us about your account.");
        EXPECT_EQ(record->status, RecommendationStatus::Pending);
    }
    // Each analysis retired the one before it.
    EXPECT_EQ(database.count_rows("recommendations", "status = 'PENDING'"), 1);
    // Five cases for one debtor leave five rows, one pending and four not: an earlier
    // recommendation changes status and is kept rather than deleted.
    EXPECT_EQ(database.count_rows("recommendations"), 5);
}

// The fixture's connector is usable, so the empty request list shows that the debtor is checked
// before the provider is called. All three kinds of missing debtor give the same text, which does
// not reveal that a row exists elsewhere.
TEST_F(Analysis, an_absent_deleted_or_foreign_debtor_is_not_found_and_no_provider_is_called)
{
    auto deleted = database.seed_debtor("org-1", test::deleted_debtor());
    auto foreign = database.seed_debtor("org-2");
    for (auto const& id : { std::string("no-such-debtor"), deleted, foreign }) {
        auto record = analyze(id);
        ASSERT_FALSE(record);
        EXPECT_EQ(analyze_error_display(record.error()), "debtor not found");
    }
    EXPECT_TRUE(m_fake.requests().empty());
    EXPECT_EQ(database.count_rows("recommendations"), 0);
}

TEST_F(Analysis, an_adapter_of_another_kind_is_no_connector_and_touches_nothing)
{
    auto registry = connector_registry(seams());
    auto resend
        = (*registry.find(RESEND_EMAIL))(test::connector_settings(R"({"apiKey":"k"})", { { "from", "a@b.example" } }));
    ASSERT_TRUE(resend) << resend.error().message;
    // The debtor and the stored connector row are both valid, so the refusal depends on the kind
    // of adapter passed in.
    auto record = run_copilot_analysis(database.db(), "org-1", debtor_id, "", **resend, "user-1", NOW);
    ASSERT_FALSE(record);
    EXPECT_EQ(analyze_error_display(record.error()), "no enabled AI connector on this device");
    EXPECT_TRUE(m_fake.requests().empty());
}

}
}
