// The copilot commands through the real application (dispatcher, command thread, settings store)
// on a real encrypted database: the AI connector list, the recommendation list with its delivery
// state, the decision, the fact check of a draft, the view's fields and the check order of the
// frame. The analysis against a provider is driven end to end in copilot_flow_test.cpp.
#include "connector_rows.h"
#include "in_process_app.h"

#include "base/timestamps.h"
#include "copilot/recommendation_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests add offsets to this instant, so the order of recommendations comes from these offsets
// and not from the clock. It is a whole second, which the view test relies on to show a time
// without a fraction.
UtcTime const CREATED = *parse_rfc3339("2030-06-01T12:00:00+00:00");

// Each test starts signed in with an open database. The helpers put rows in place directly or
// through the store, and the tests then read them back through the commands. A test that needs a
// missing session or a closed database undoes that part itself.
class CopilotCommands : public InProcessApp {
protected:
    void SetUp() override
    {
        InProcessApp::SetUp();
        sign_in();
        open_database();
    }

    // Replaces any row of the same organization and code.
    void seed(SeedConnector row)
    {
        // Only the row with this organization and code goes, so other seeded connectors stay. This
        // lets a test seed gemini-ai several times with different settings without two rows for
        // the same pair.
        exec(fmt::format("DELETE FROM local_connectors WHERE organization_id = '{}' AND connector_code = '{}'",
            row.organization_id, row.connector_code));
        with_db([&](Connection& db) {
            seed_connector(db, row);
            return 0;
        });
    }

    // Goes through create_recommendation instead of a plain INSERT, so a pending recommendation
    // for the same debtor is superseded as it would be in the application. The organization is a
    // parameter apart from the signed-in one, so a test can create a row that the current session
    // must not reach. Returns the new id, or an empty string after recording the failure.
    std::string recommend(std::string const& debtor, UtcTime at, std::string const& organization_id = "org-1")
    {
        StrategyDraft draft;
        draft.source = RecommendationSource::Ai;
        draft.priority = Priority::High;
        draft.tone = Tone::FinalNotice;
        draft.timing = Timing::Within24Hours;
        draft.draft_subject = "Your account";
        draft.draft_body = "Please call us.";
        draft.risk_flags = { "disputed", "vulnerable" };
        // The connector code and the user id are stored as given here, and the view test expects
        // exactly these two values back. No connector row has to exist for them.
        auto record = with_db([&](Connection& db) {
            return create_recommendation(db, organization_id, debtor, "gemini-ai", "user-1", draft, at);
        });
        // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded and the empty id below lets the test go on.
        EXPECT_TRUE(record) << (record ? "" : store_error_debug(record.error()));
        return record ? record->id : std::string();
    }

    // A send attempt row in the given state, with its reservation.
    void attempt(std::string const& id, std::string const& recommendation, std::string const& state,
        std::string const& code, std::string const& finalized_at, std::string const& organization_id = "org-1")
    {
        // The reservation goes in first because the attempt row names its id, 'res-' plus the
        // attempt's id. Both rows carry the debtor 'd' and not the real debtor, so the list can
        // find them only through the recommendation id. An empty finalized_at becomes NULL, as the
        // tests use it for an attempt that is still uncertain.
        exec(fmt::format("INSERT OR IGNORE INTO send_reservations (id, organization_id, debtor_id, connector_code, "
                         "channel, reserved_at) "
                         "VALUES ('res-{0}', '{1}', 'd', '{2}', 'email', '2030-06-01T12:00:00+00:00');"
                         "INSERT INTO send_attempts (id, recommendation_id, reservation_id, debtor_id, "
                         "organization_id, connector_code, "
                         "attempted_at, state, finalized_at) VALUES ('{0}', '{3}', 'res-{0}', 'd', '{1}', '{2}', "
                         "'2030-06-01T12:00:00+00:00', '{4}', {5})",
            id, organization_id, code, recommendation, state,
            finalized_at.empty() ? "NULL" : "'" + finalized_at + "'"));
    }
};

TEST_F(CopilotCommands, the_provider_list_holds_the_enabled_ai_connectors_in_the_fixed_order)
{
    // Without any connector the reply is an empty array, not null and not an error.
    EXPECT_EQ(value_of("list_copilot_providers"), json::array());

    // This row exists before any gemini-ai row, yet the cases below expect gemini-ai at index 0,
    // so the order of the list does not follow the order of insertion.
    seed({ .connector_code = "openai-compatible",
        .tier = "TIER2",
        .configuration = R"({"model":"m-2","base_url":"https://x"})" });
    // This connector is enabled too, but it sends e-mail and is not an AI connector, so the reply
    // below leaves it out.
    seed({ .connector_code = "resend-email", .configuration = R"({"from":"a@b.example"})" });
    // Comparing the dumped text also fixes the order of the fields, and shows that base_url from
    // the configuration is not passed on to the view.
    EXPECT_EQ(value_of("list_copilot_providers").dump(),
        R"([{"connector_code":"openai-compatible","tier":"TIER2","model":"m-2"}])");

    // A case seeds one gemini-ai row next to the openai-compatible row that stays throughout. A
    // null expected record means that the row must not be listed.
    struct Case {
        char const* label;
        SeedConnector gemini;
        Reply expected;  // the gemini record, or null when it is not listed
    };
    // A configuration that cannot be read costs only the model: the connector is still listed,
    // with model null. The text of 5000 opening brackets must end the same way and not bring down
    // the parser. Only a disabled row or one of another organization drops out of the list.
    Case const cases[] = {
        { "model text", { .connector_code = "gemini-ai", .configuration = R"({"model":"gemini-pro"})" },
            { { "connector_code", "gemini-ai" }, { "tier", "TIER1" }, { "model", "gemini-pro" } } },
        { "model a number", { .connector_code = "gemini-ai", .configuration = R"({"model":5})" },
            { { "connector_code", "gemini-ai" }, { "tier", "TIER1" }, { "model", nullptr } } },
        { "configuration not JSON", { .connector_code = "gemini-ai", .configuration = "model: x" },
            { { "connector_code", "gemini-ai" }, { "tier", "TIER1" }, { "model", nullptr } } },
        { "configuration an array", { .connector_code = "gemini-ai", .configuration = R"(["model"])" },
            { { "connector_code", "gemini-ai" }, { "tier", "TIER1" }, { "model", nullptr } } },
        { "configuration nested too deep", { .connector_code = "gemini-ai", .configuration = std::string(5000, '[') },
            { { "connector_code", "gemini-ai" }, { "tier", "TIER1" }, { "model", nullptr } } },
        { "disabled", { .connector_code = "gemini-ai", .enabled = false }, nullptr },
        { "another organization's", { .organization_id = "org-2", .connector_code = "gemini-ai" }, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // This deletes across organizations, which seed() does not. Without it the org-1 row of
        // the "disabled" case would still be there when the last case seeds its org-2 row.
        exec("DELETE FROM local_connectors WHERE connector_code = 'gemini-ai'");
        seed(c.gemini);
        auto listed = value_of("list_copilot_providers");
        // Fatal, because the checks below index into the list. The openai-compatible row always
        // counts for one, and a listed gemini-ai makes it two.
        ASSERT_EQ(listed.size(), c.expected.is_null() ? 1u : 2u) << listed.dump();
        if (!c.expected.is_null()) {
            EXPECT_EQ(listed[0], c.expected) << listed.dump();
        }
        EXPECT_EQ(listed.back().at("connector_code"), "openai-compatible");
    }
}

TEST_F(CopilotCommands, the_recommendation_list_carries_the_delivery_state_of_each_recommendation)
{
    auto debtor = insert_debtor();
    auto older = recommend(debtor, CREATED);
    auto newer = recommend(debtor, CREATED + 1h + 120ms);
    // The older recommendation gets four attempts. The failure at 12:01 does not count as a
    // delivery, and of the successes at 12:02 and 12:03 the later one decides, so the connector
    // shown is mocean-sms. The uncertain attempt is reported separately by its id, even though
    // successes exist beside it.
    attempt("a-fail", older, "CONFIRMED_FAILURE", "resend-email", "2030-06-01T12:01:00+00:00");
    attempt("a-uncertain", older, "UNCERTAIN", "resend-email", "");
    attempt("a-twilio", older, "CONFIRMED_SUCCESS", "twilio-sms", "2030-06-01T12:02:00+00:00");
    attempt("a-mocean", older, "CONFIRMED_SUCCESS", "mocean-sms", "2030-06-01T12:03:00+00:00");
    // The recommendation belongs to org-1 but this attempt to org-2, so the lookup has to compare
    // the organization of the attempt as well.
    attempt("a-foreign", newer, "UNCERTAIN", "resend-email", "", "org-2");

    auto listed = value_of("list_recommendations_for_debtor", { { "debtorId", debtor } });
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0].at("id"), newer) << "newest first";
    EXPECT_EQ(listed[0].at("uncertain_attempt_id"), nullptr) << "another organization's attempt is not looked at";
    EXPECT_EQ(listed[0].at("delivery_connector_code"), nullptr);
    EXPECT_EQ(listed[1].at("id"), older);
    EXPECT_EQ(listed[1].at("uncertain_attempt_id"), "a-uncertain");
    EXPECT_EQ(listed[1].at("delivery_connector_code"), "mocean-sms") << "the latest confirmed success";

    // An unknown debtor gives an empty list and no error. After the change to org-2 below, the
    // real debtor looks just the same.
    EXPECT_EQ(value_of("list_recommendations_for_debtor", { { "debtorId", "unknown" } }), json::array());
    sign_in("org-2");
    EXPECT_EQ(value_of("list_recommendations_for_debtor", { { "debtorId", debtor } }), json::array());
}

TEST_F(CopilotCommands, the_view_writes_every_field_in_order_with_variant_names_and_offset_times)
{
    auto debtor = insert_debtor();
    auto superseded = recommend(debtor, CREATED);
    // The second creation supersedes the first while it is pending, so one list shows both an open
    // row and a decided one.
    auto current = recommend(debtor, CREATED + 120ms);

    auto listed = value_of("list_recommendations_for_debtor", { { "debtorId", debtor } });
    ASSERT_EQ(listed.size(), 2u);
    std::vector<std::string> keys;
    // Walking the items gives the fields in the order in which the reply writes them, so a moved,
    // added or missing field fails the comparison below.
    for (auto const& [key, value] : listed[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "id", "organization_id", "debtor_id", "ai_connector_code", "created_by", "source",
            "channel", "priority", "tone", "timing", "draft_subject", "draft_body", "rationale", "risk_flags",
            "prompt_version", "status", "created_at", "decided_at", "superseded_by", "snapshot_hash",
            "uncertain_attempt_id", "delivery_connector_code" }));
    auto const& view = listed[0];
    EXPECT_EQ(view.at("id"), current);
    EXPECT_EQ(view.at("organization_id"), "org-1");
    EXPECT_EQ(view.at("debtor_id"), debtor);
    EXPECT_EQ(view.at("ai_connector_code"), "gemini-ai");
    EXPECT_EQ(view.at("created_by"), "user-1");
    EXPECT_EQ(view.at("source"), "AI");
    // recommend() sets no channel, so Email is what a recommendation gets when the draft names
    // none.
    EXPECT_EQ(view.at("channel"), "Email");
    EXPECT_EQ(view.at("priority"), "High");
    EXPECT_EQ(view.at("tone"), "FinalNotice");
    EXPECT_EQ(view.at("timing"), "Within24Hours");
    EXPECT_EQ(view.at("draft_subject"), "Your account");
    // recommend() leaves the rationale unset, and an unset text is shown as null, not as an empty
    // string.
    EXPECT_EQ(view.at("rationale"), nullptr);
    EXPECT_EQ(view.at("risk_flags"), Reply({ "disputed", "vulnerable" }));
    EXPECT_EQ(view.at("status"), "PENDING");
    // The 120 ms are written with three digits, as .120 and not .12.
    EXPECT_EQ(view.at("created_at"), "2030-06-01T12:00:00.120+00:00");
    EXPECT_EQ(view.at("decided_at"), nullptr);
    EXPECT_EQ(view.at("superseded_by"), nullptr);
    EXPECT_EQ(view.at("snapshot_hash").get<std::string>().size(), 64u);

    // A superseded recommendation ends as REJECTED, names its successor, and takes the successor's
    // creation time, 120 ms after its own, as the time of the decision.
    auto const& old = listed[1];
    EXPECT_EQ(old.at("id"), superseded);
    EXPECT_EQ(old.at("created_at"), "2030-06-01T12:00:00+00:00") << "a whole second has no fraction";
    EXPECT_EQ(old.at("status"), "REJECTED");
    EXPECT_EQ(old.at("superseded_by"), current);
    EXPECT_EQ(old.at("decided_at"), "2030-06-01T12:00:00.120+00:00");

    // A stored time written with "Z" is still shown with "+00:00".
    exec("UPDATE recommendations SET created_at = '2030-06-01T12:00:00Z' WHERE id = '" + superseded + "'");
    // The row is found by its id, not by its position, so the check does not depend on where the
    // rewritten time text sorts.
    for (auto const& shown : value_of("list_recommendations_for_debtor", { { "debtorId", debtor } })) {
        if (shown.at("id") == superseded) {
            EXPECT_EQ(shown.at("created_at"), "2030-06-01T12:00:00+00:00");
        }
    }
}

TEST_F(CopilotCommands, a_list_holds_the_newest_hundred)
{
    auto debtor = insert_debtor();
    std::string newest;
    // The creation times run from minute 0 to minute 149. The newest hundred are minutes 149 down
    // to 50, so index 99 holds minute 50. Each creation supersedes the one before it, so the list
    // also has to include rejected rows to reach a hundred.
    for (int i = 0; i < 150; ++i)
        newest = recommend(debtor, CREATED + std::chrono::minutes(i));
    auto listed = value_of("list_recommendations_for_debtor", { { "debtorId", debtor } });
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed[0].at("id"), newest);
    EXPECT_EQ(listed[99].at("created_at"), format_rfc3339(CREATED + std::chrono::minutes(50)));
}

TEST_F(CopilotCommands, a_decision_moves_a_pending_recommendation_and_every_refusal_has_its_text)
{
    auto debtor = insert_debtor();
    auto superseded = recommend(debtor, CREATED);
    auto pending = recommend(debtor, CREATED + 1s);
    // Expects a refusal and returns its text. Decisions that should succeed go through value_of
    // instead.
    auto decide = [&](std::string const& id, std::string const& decision) {
        return error_of("decide_recommendation", { { "id", id }, { "decision", decision } });
    };
    // The decision word must match exactly: a capital letter, an empty text and a leading space
    // are all refused. The word is repeated untrimmed, which is why the third text has two spaces
    // after the colon.
    EXPECT_EQ(decide(pending, "Accept"), "unknown decision: Accept");
    EXPECT_EQ(decide(pending, ""), "unknown decision: ");
    EXPECT_EQ(decide(pending, " accept"), "unknown decision:  accept");
    EXPECT_EQ(decide("no-such-id", "accept"), "NotFound");
    // The superseded row is already REJECTED, but the reply names the successor instead of
    // reporting a wrong status, so the caller learns which recommendation took its place.
    EXPECT_EQ(decide(superseded, "accept"), "Superseded(\"" + pending + "\")");

    EXPECT_EQ(value_of("decide_recommendation", { { "id", pending }, { "decision", "accept" } }), Reply(nullptr));
    EXPECT_EQ(query_text("SELECT status FROM recommendations WHERE id = '" + pending + "'"), "ACCEPTED");
    // Only a pending recommendation can be decided. Repeating the same decision is refused just
    // like reversing it.
    EXPECT_EQ(decide(pending, "accept"), "WrongStatus { current: Accepted, expected: Pending }");
    EXPECT_EQ(decide(pending, "reject"), "WrongStatus { current: Accepted, expected: Pending }");

    // The accepted recommendation can no longer be decided, so a rejection needs a fresh one.
    auto next = recommend(debtor, CREATED + 2s);
    EXPECT_EQ(value_of("decide_recommendation", { { "id", next }, { "decision", "reject" } }), Reply(nullptr));
    EXPECT_EQ(query_text("SELECT status FROM recommendations WHERE id = '" + next + "'"), "REJECTED");

    sign_in("org-2");
    // The row is created for org-1 while org-2 is signed in. The refusal is the same as for an id
    // that does not exist.
    auto another = recommend(debtor, CREATED + 3s, "org-1");
    EXPECT_EQ(decide(another, "accept"), "NotFound") << "another organization's recommendation";
}

TEST_F(CopilotCommands, the_draft_check_replies_the_claims_of_subject_then_body)
{
    auto debtor = insert_debtor();
    // This debt of 100 USD is the stored amount that the claims below are compared with.
    ASSERT_TRUE(
        value_of("insert_debt", { { "input", { { "debtor_id", debtor }, { "amount", 100 }, { "currency", "USD" } } } })
            .is_object());

    auto claims = value_of("validate_draft_for_copilot",
        { { "debtorId", debtor }, { "subject", "Owed: $100" }, { "body", "Pay $5 or we sue" } });
    // A lower bound, because the rest of the body may yield further claims. The checks by index
    // rely only on the first two, the subject's amount and then the first claim of the body.
    ASSERT_GE(claims.size(), 2u) << claims.dump();
    std::vector<std::string> keys;
    for (auto const& [key, value] : claims[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "claim_type", "source", "span_start", "span_end", "matched_text",
            "verification_kind", "db_value", "draft_id" }));
    EXPECT_EQ(claims[0].at("claim_type"), "DollarAmount");
    EXPECT_EQ(claims[0].at("source"), "Subject");
    // In "Owed: $100" the dollar sign is at offset 6 and the last digit at 9, so span_end is one
    // past the match.
    EXPECT_EQ(claims[0].at("span_start"), 6);
    EXPECT_EQ(claims[0].at("span_end"), 10);
    EXPECT_EQ(claims[0].at("matched_text"), "$100");
    EXPECT_EQ(claims[0].at("verification_kind"), "Verified");
    EXPECT_EQ(claims[1].at("source"), "Body");
    // $5 is not the stored 100, so the claim is a mismatch. That differs from Unverifiable, where
    // there is no stored value to compare with.
    EXPECT_EQ(claims[1].at("verification_kind"), "Mismatch");
    for (auto const& claim : claims) {
        EXPECT_EQ(claim.at("draft_id"), 0);
        if (claim.at("verification_kind") == "Unverifiable") {
            EXPECT_EQ(claim.at("db_value"), nullptr) << claim.dump();
        }
    }

    // The subject may be null, as here, or left out altogether, as in the "Hello" call below,
    // which holds no claim and gives an empty array.
    auto body_only = value_of(
        "validate_draft_for_copilot", { { "debtorId", debtor }, { "subject", nullptr }, { "body", "Owed: $100" } });
    ASSERT_EQ(body_only.size(), 1u) << body_only.dump();
    EXPECT_EQ(body_only[0].at("source"), "Body");
    EXPECT_EQ(value_of("validate_draft_for_copilot", { { "debtorId", debtor }, { "body", "Hello" } }), json::array());

    // Another organization's debtor has no debts here: its amounts cannot be verified.
    sign_in("org-2");
    // The same "$100" was Verified for org-1.
    auto foreign = value_of("validate_draft_for_copilot", { { "debtorId", debtor }, { "body", "$100" } });
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0].at("verification_kind"), "Unverifiable");
    EXPECT_EQ(foreign[0].at("db_value"), nullptr);

    // The validator's database failure is replied in its debug form.
    exec("ALTER TABLE debts RENAME TO debts_gone");
    // This step comes last because no debt can be read once the table is renamed. Only the start
    // of the text is compared, since the rest is the database's own message.
    auto failed = error_of("validate_draft_for_copilot", { { "debtorId", debtor }, { "body", "$100" } });
    EXPECT_TRUE(failed.starts_with("DbError(\"")) << failed;
}

TEST_F(CopilotCommands, an_analysis_needs_an_enabled_ai_connector_and_a_known_debtor)
{
    auto debtor = insert_debtor();
    EXPECT_EQ(error_of("analyze_debtor", { { "debtorId", debtor } }), "no enabled AI connector on this device");
    // Disabled connectors get the same reply as none at all, so the check looks at enabled rows
    // and not just at existing ones.
    seed({ .connector_code = "gemini-ai", .enabled = false });
    seed({ .connector_code = "openai-compatible", .enabled = false });
    EXPECT_EQ(error_of("analyze_debtor", { { "debtorId", debtor } }), "no enabled AI connector on this device");

    // Each of these two seeds has exactly one empty value, first the key and then the model, so
    // the reply shows which of them was refused. The debtor exists, so it cannot be the cause.
    seed({ .connector_code = "gemini-ai", .credential = R"({"apiKey":""})", .configuration = R"({"model":"g"})" });
    EXPECT_EQ(error_of("analyze_debtor", { { "debtorId", debtor } }),
        "database error: adapter build: LocalConfigurationError: apiKey is empty");
    seed({ .connector_code = "gemini-ai", .credential = R"({"apiKey":"k"})", .configuration = R"({"model":""})" });
    EXPECT_EQ(error_of("analyze_debtor", { { "debtorId", debtor } }),
        "database error: adapter build: LocalConfigurationError: model is empty");

    // With the connector complete, the debtor is the only thing left to refuse.
    seed({ .connector_code = "gemini-ai", .credential = R"({"apiKey":"k"})", .configuration = R"({"model":"g"})" });
    EXPECT_EQ(
        error_of("analyze_debtor", { { "debtorId", "00000000-0000-4000-8000-000000000000" } }), "debtor not found");
    EXPECT_EQ(value_of("delete_debtor", { { "id", debtor } }), Reply(true));
    // A deleted debtor is reported like one that never existed.
    EXPECT_EQ(error_of("analyze_debtor", { { "debtorId", debtor } }), "debtor not found");
}

// Arguments, then the organization id, then the user id, then the slot: the first failure replies.
TEST_F(CopilotCommands, every_command_checks_arguments_settings_and_the_database_in_order)
{
    struct Case {
        std::string command;
        json args;                // complete arguments
        std::string missing_key;  // the first key, reported when the arguments are empty
        bool reads_user_id;
    };
    // The ids match no row and "nonsense" is no valid decision, yet the replies expected below
    // name only the session or the database. The decision word is therefore looked at only after
    // these checks.
    Case const cases[] = {
        { "list_copilot_providers", json::object(), "", false },
        { "analyze_debtor", { { "debtorId", "d" } }, "debtorId", true },
        { "decide_recommendation", { { "id", "r" }, { "decision", "nonsense" } }, "id", false },
        { "list_recommendations_for_debtor", { { "debtorId", "d" } }, "debtorId", false },
        { "validate_draft_for_copilot", { { "debtorId", "d" }, { "subject", nullptr }, { "body", "b" } }, "debtorId",
            false },
    };
    // The database stays closed for the whole loop, so even complete arguments and a full session
    // end in a refusal and no command gets as far as the data.
    close_database();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        if (!c.missing_key.empty()) {
            // Signed out and without a database, every later check would fail as well, so a reply
            // about the arguments shows that they are checked first.
            sign_out();
            EXPECT_EQ(error_of(c.command, json::object()),
                fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", c.missing_key,
                    c.command));
        }
        // Needed again here: list_copilot_providers has no required key and skips the block above,
        // and the case before it in the loop leaves the session signed in.
        sign_out();
        EXPECT_EQ(error_of(c.command, c.args), "No organization ID found");
        // The organization is set but the user is not. Only analyze_debtor stops at the user id;
        // the others go on to the closed database.
        sign_in("org-1", std::nullopt);
        EXPECT_EQ(error_of(c.command, c.args), c.reads_user_id ? "No user ID found" : "Database not unlocked");
        sign_in();
        EXPECT_EQ(error_of(c.command, c.args), "Database not unlocked");
    }
}

}
}
