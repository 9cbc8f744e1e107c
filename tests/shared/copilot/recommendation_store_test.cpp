/*
 * Checks how recommendations are created, read, listed and decided in the database. Creating one
 * stores the draft with a hash of the debtor's snapshot and retires that debtor's open
 * recommendations, those pending or accepted, by rejecting them and pointing superseded_by at the
 * new row. A decision then moves a pending row to accepted or rejected, or says why it cannot. The
 * fixture seeds one debtor and a fixed time, and times are passed in explicitly, so stored times
 * can be compared exactly.
 */
#include "copilot/recommendation_store.h"

#include "copilot/debtor_snapshot.h"
#include "copilot_seed.h"
#include "db_fixture.h"
#include "text_shapes.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::seed_debt;
using test::TestDatabase;

constexpr char const* ORG = "org-1";
constexpr char const* OTHER_ORG = "org-2";

// The values are chosen to be hard to store: a flag with a quote inside must be escaped in the
// JSON column, and the rationale holds a dash of three UTF-8 bytes that must come back unchanged.
StrategyDraft ai_draft()
{
    StrategyDraft draft;
    draft.source = RecommendationSource::Ai;
    draft.priority = Priority::High;
    draft.tone = Tone::FinalNotice;
    draft.timing = Timing::Within7Days;
    draft.draft_subject = "Subject";
    draft.draft_body = "Body";
    draft.rationale = "AI explanation \xE2\x80\x94 unverified: why";
    draft.risk_flags = { "a", "b\"c" };
    return draft;
}

class RecommendationStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The half second shows that fractions survive storage; a whole second would not reveal
        // their loss.
        now = *parse_rfc3339("2024-06-01T12:00:00.5Z");
        debtor = database.seed_debtor(ORG);
    }

    // Defaults stand for the fixture's values: an empty id means the seeded debtor and a zero time
    // means now, so a row dated exactly at the clock's epoch cannot be made through this helper.
    // On failure the test is marked failed and an empty record comes back.
    RecommendationRecord create(StrategyDraft const& draft = ai_draft(), UtcTime at = {}, std::string id = {})
    {
        auto record = create_recommendation(
            database.db(), ORG, id.empty() ? debtor : id, "gemini-ai", "user-1", draft, at == UtcTime {} ? now : at);
        EXPECT_TRUE(record) << store_error_debug(record.error());
        return record.value_or(RecommendationRecord {});
    }

    // Reads the column with plain SQL, so a status is checked as stored, without the store's own
    // parsing.
    std::string status_of(std::string const& id)
    {
        return database.query_text("SELECT status FROM recommendations WHERE id = '" + id + "'");
    }

    // Decides one minute after now, which keeps decided_at apart from the created_at of rows made
    // at now.
    std::string decide(std::string const& id, RecommendationStatus target, std::string organization = ORG)
    {
        auto result = record_decision(database.db(), organization, id, target, now + 1min);
        return result ? std::string("ok") : store_error_debug(result.error());
    }

    TestDatabase database;
    UtcTime now;
    std::string debtor;
};

TEST_F(RecommendationStoreTest, a_created_recommendation_reads_back_as_stored)
{
    seed_debt(database, debtor, { .amount = 10 });
    auto record = create();
    EXPECT_TRUE(test::has_shape(record.id, "xxxxxxxx-xxxx-vxxx-rxxx-xxxxxxxxxxxx"));
    EXPECT_EQ(record.organization_id, ORG);
    EXPECT_EQ(record.debtor_id, debtor);
    EXPECT_EQ(record.ai_connector_code, "gemini-ai");
    EXPECT_EQ(record.created_by, "user-1");
    EXPECT_EQ(record.source, RecommendationSource::Ai);
    EXPECT_EQ(record.channel, RecommendationChannel::Email);
    EXPECT_EQ(record.priority, Priority::High);
    EXPECT_EQ(record.tone, Tone::FinalNotice);
    EXPECT_EQ(record.timing, Timing::Within7Days);
    EXPECT_EQ(record.draft_subject, "Subject");
    EXPECT_EQ(record.draft_body, "Body");
    EXPECT_EQ(record.rationale, ai_draft().rationale);
    EXPECT_EQ(record.risk_flags, ai_draft().risk_flags);
    EXPECT_EQ(record.prompt_version, "slice4-v1");
    EXPECT_EQ(record.status, RecommendationStatus::Pending);
    EXPECT_EQ(record.created_at, now);
    EXPECT_EQ(record.decided_at, std::nullopt);
    EXPECT_EQ(record.superseded_by, std::nullopt);
    // Building the snapshot again after the insert must give the stored hash, so creating a
    // recommendation may not change a fact that the hash covers.
    EXPECT_EQ(record.snapshot_hash, build_debtor_snapshot(database.db(), ORG, debtor).value_or(""));
    auto row
        = "SELECT source || '|' || channel || '|' || priority || '|' || tone || '|' || timing || '|' || risk_flags "
          "|| '|' || created_at FROM recommendations WHERE id = '"
        + record.id + "'";
    // Reading back through the store could hide a mistake made the same way in writing and
    // reading, so the raw columns are compared as well: upper-case enum names, escaped JSON flags,
    // and a time with milliseconds and a numeric offset.
    EXPECT_EQ(database.query_text(row),
        R"(AI|EMAIL|HIGH|FINAL_NOTICE|WITHIN_7_DAYS|["a","b\"c"]|2024-06-01T12:00:00.500+00:00)");
}

TEST_F(RecommendationStoreTest, a_fallback_without_subject_or_rationale_stores_nulls)
{
    StrategyDraft draft = fallback_draft({ Priority::Normal, Timing::Within3Days, Tone::Firm });
    // The fallback draft's subject is removed here to test an absent one. Missing texts become SQL
    // NULL, whereas an empty flag list is stored as '[]'.
    draft.draft_subject.reset();
    auto record = create(draft);
    EXPECT_EQ(record.source, RecommendationSource::Fallback);
    EXPECT_EQ(record.draft_subject, std::nullopt);
    EXPECT_EQ(record.rationale, std::nullopt);
    EXPECT_TRUE(record.risk_flags.empty());
    EXPECT_EQ(
        database.count_rows("recommendations", "draft_subject IS NULL AND rationale IS NULL AND risk_flags = '[]'"), 1);
}

TEST_F(RecommendationStoreTest, a_new_recommendation_supersedes_the_open_ones_only)
{
    // Each create retires what is open at that moment, so the rows form a chain: the second
    // retires the first, the third retires the accepted second, and the last retires the newest.
    // superseded_by therefore names the direct successor, not the latest row.
    auto pending = create();
    auto accepted = create();
    EXPECT_EQ(decide(accepted.id, RecommendationStatus::Accepted), "ok");
    // Rows that send safety moved on, and another debtor's pending one, stay as they are.
    auto uncertain = create();
    // The status is set with SQL because decisions made through the store in these tests only
    // accept or reject. The row is then neither pending nor accepted, so the next create must
    // leave it alone.
    database.exec("UPDATE recommendations SET status = 'SEND_UNCERTAIN' WHERE id = '" + uncertain.id + "'");
    auto other_debtor = database.seed_debtor(ORG);
    auto elsewhere = create(ai_draft(), {}, other_debtor);

    auto later = now + 1h;
    auto newest = create(ai_draft(), later);
    EXPECT_EQ(newest.status, RecommendationStatus::Pending);

    auto first = get_recommendation(database.db(), ORG, pending.id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, RecommendationStatus::Rejected);
    EXPECT_EQ(first->superseded_by, accepted.id);  // retired when the second one was made
    // A retired row takes its successor's creation time as its decision time, so both come from
    // the one time passed to create.
    EXPECT_EQ(first->decided_at, accepted.created_at);
    auto second = get_recommendation(database.db(), ORG, accepted.id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, RecommendationStatus::Rejected);
    EXPECT_EQ(second->superseded_by, uncertain.id);  // accepted, not yet sent: retired as well
    EXPECT_EQ(status_of(uncertain.id), "SEND_UNCERTAIN");
    EXPECT_EQ(status_of(elsewhere.id), "PENDING");

    auto again = create(ai_draft(), later + 1h);
    auto retired = get_recommendation(database.db(), ORG, newest.id);
    ASSERT_TRUE(retired);
    EXPECT_EQ(retired->superseded_by, again.id);
    EXPECT_EQ(retired->decided_at, again.created_at);
    // However many were made, one open recommendation is left for this debtor: the last one.
    EXPECT_EQ(
        database.count_rows("recommendations", "debtor_id = '" + debtor + "' AND status IN ('PENDING', 'ACCEPTED')"),
        1);
}

TEST_F(RecommendationStoreTest, creating_for_an_absent_deleted_or_foreign_debtor_writes_nothing)
{
    auto deleted = database.seed_debtor(ORG, test::deleted_debtor());
    auto foreign = database.seed_debtor(OTHER_ORG);
    // Belongs to the fixture's debtor and must stay pending: a refused create for another id may
    // neither add a row nor retire this one.
    auto open = create();
    for (auto const& id : { std::string("nobody"), deleted, foreign }) {
        SCOPED_TRACE(id);
        auto result = create_recommendation(database.db(), ORG, id, "gemini-ai", "u", ai_draft(), now);
        ASSERT_FALSE(result);
        EXPECT_EQ(store_error_debug(result.error()), "NotFound");
    }
    EXPECT_EQ(database.count_rows("recommendations"), 1);
    EXPECT_EQ(status_of(open.id), "PENDING");
}

TEST_F(RecommendationStoreTest, a_snapshot_failure_leaves_the_older_recommendation_open)
{
    auto open = create();
    // Added after the first create, since 2e12 is above the 1e12 limit for a debt and would have
    // made that one fail too.
    seed_debt(database, debtor, { .amount = 2e12 });
    auto result = create_recommendation(database.db(), ORG, debtor, "gemini-ai", "u", ai_draft(), now + 1h);
    ASSERT_FALSE(result);
    EXPECT_EQ(store_error_debug(result.error()), R"(DbError("debt amount outside supported range"))");
    EXPECT_EQ(database.count_rows("recommendations"), 1);
    // The failed create must leave the older row open; were it retired without a successor, the
    // debtor would have no open recommendation at all.
    EXPECT_EQ(status_of(open.id), "PENDING");
    // A transaction left open by the error path would also hold whatever later calls on this
    // connection write.
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(RecommendationStoreTest, decisions_move_only_pending_recommendations_and_say_why_not)
{
    // Making the second recommendation retires the first, which gives the table below a superseded
    // row without any decision on it.
    auto superseded = create();
    auto accepted = create();
    EXPECT_EQ(decide(accepted.id, RecommendationStatus::Accepted), "ok");
    auto record = get_recommendation(database.db(), ORG, accepted.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, RecommendationStatus::Accepted);
    EXPECT_EQ(record->decided_at, now + 1min);

    struct Case {
        std::string id;
        RecommendationStatus target;
        std::string organization;
        std::string expected;
    };
    // Repeating the same decision is refused like a different one, since only the current status
    // counts. The superseded row is also Rejected, but its successor is reported in place of
    // WrongStatus. A row of another organization looks the same as one that does not exist.
    Case const cases[] = {
        { accepted.id, RecommendationStatus::Accepted, ORG, "WrongStatus { current: Accepted, expected: Pending }" },
        { accepted.id, RecommendationStatus::Rejected, ORG, "WrongStatus { current: Accepted, expected: Pending }" },
        { superseded.id, RecommendationStatus::Rejected, ORG, "Superseded(\"" + accepted.id + "\")" },
        { accepted.id, RecommendationStatus::Rejected, OTHER_ORG, "NotFound" },
        { "no-such-id", RecommendationStatus::Accepted, ORG, "NotFound" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(decide(c.id, c.target, c.organization), c.expected);
        // Each refusal must end its transaction, or the next case would start inside it.
        EXPECT_FALSE(database.db().in_transaction());
    }
    EXPECT_EQ(status_of(accepted.id), "ACCEPTED");

    // This create retires the accepted row, so that row's status has to be checked before it.
    auto fresh = create();
    auto rejected = reject_recommendation(database.db(), ORG, fresh.id, now);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(status_of(fresh.id), "REJECTED");
    // Rejected by decision and not by a newer row, so there is no successor to name and the answer
    // is WrongStatus.
    EXPECT_EQ(decide(fresh.id, RecommendationStatus::Accepted), "WrongStatus { current: Rejected, expected: Pending }");
}

TEST_F(RecommendationStoreTest, lists_come_newest_first_within_their_limit)
{
    std::vector<std::string> ids;
    // Creation times one minute apart give the list a definite order. The copied row below shares
    // the last time, and its id sorts above a generated one, whose hex digits end at f.
    for (int i = 0; i < 3; ++i)
        ids.push_back(create(ai_draft(), now + std::chrono::minutes(i)).id);
    // Two rows with one created_at come in descending id order.
    database.exec(
        "INSERT INTO recommendations SELECT 'zz-same', organization_id, debtor_id, ai_connector_code, "
        "created_by, source, channel, priority, tone, timing, draft_subject, draft_body, rationale, risk_flags, "
        "prompt_version, 'REJECTED', created_at, decided_at, superseded_by, snapshot_hash FROM recommendations "
        "WHERE id = '"
        + ids[2] + "'");
    auto list = list_recommendations(database.db(), ORG, debtor, 100);
    ASSERT_TRUE(list) << store_error_debug(list.error());
    std::vector<std::string> order;
    for (auto const& record : *list)
        order.push_back(record.id);
    // Tied times are settled by descending id, so zz-same comes before the row it was copied from.
    EXPECT_EQ(order, (std::vector<std::string> { "zz-same", ids[2], ids[1], ids[0] }));

    EXPECT_EQ(list_recommendations(database.db(), ORG, debtor, 2).value().size(), 2u);
    // A limit of 0 means no rows, not an unlimited list.
    EXPECT_TRUE(list_recommendations(database.db(), ORG, debtor, 0).value().empty());
    // Listing a foreign or unknown debtor gives an empty list and no error, unlike creating for
    // one.
    EXPECT_TRUE(list_recommendations(database.db(), OTHER_ORG, debtor, 100).value().empty());
    EXPECT_TRUE(list_recommendations(database.db(), ORG, "nobody", 100).value().empty());
}

// One created row and 249 copies make 250, and a limit of 1000 still returns 200. The copies are
// inserted with SQL because creating them through the store would take 249 further calls, each
// retiring the row before it.
TEST_F(RecommendationStoreTest, a_list_is_capped_at_two_hundred_rows)
{
    auto first = create();
    database.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 249) "
        "INSERT INTO recommendations SELECT 'copy-' || i, organization_id, debtor_id, ai_connector_code, "
        "created_by, source, channel, priority, tone, timing, draft_subject, draft_body, rationale, risk_flags, "
        "prompt_version, status, created_at, decided_at, superseded_by, snapshot_hash FROM recommendations, n "
        "WHERE id = '"
        + first.id + "'");
    auto list = list_recommendations(database.db(), ORG, debtor, 1000);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 200u);
}

TEST_F(RecommendationStoreTest, one_unreadable_row_fails_the_whole_list)
{
    struct Case {
        std::string column;
        std::string value;
        std::string expected;
    };
    // Enum texts are matched with their exact case, so 'low' is as unknown as 'CALM'. X'00' is a
    // blob, so it fails at the column read, before its content matters.
    Case const cases[] = {
        { "status", "'sent'", R"(DbError("unknown recommendation status: sent"))" },
        { "source", "'HUMAN'", R"(DbError("unknown source: HUMAN"))" },
        { "channel", "'SMS'", R"(DbError("unknown channel: SMS"))" },
        { "priority", "'low'", R"(DbError("unknown priority: low"))" },
        { "tone", "'CALM'", R"(DbError("unknown tone: CALM"))" },
        { "timing", "'SOON'", R"(DbError("unknown timing: SOON"))" },
        { "created_at", "'yesterday'", R"(DbError("created_at parse: invalid date-time: yesterday"))" },
        { "decided_at", "'later'", R"(DbError("decided_at parse: invalid date-time: later"))" },
        { "snapshot_hash", "X'00'", R"(DbError("Invalid column type Blob at index: 19, name: snapshot_hash"))" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.column);
        // A new debtor per case keeps the row broken by the previous case out of this list;
        // otherwise its error could be reported instead.
        auto id = database.seed_debtor(ORG);
        create(ai_draft(), now, id);
        // The bad row comes second and the first stays readable, so the test shows that the list
        // fails as a whole and does not skip the bad row.
        auto bad = create(ai_draft(), now + 1min, id);
        database.exec("UPDATE recommendations SET " + c.column + " = " + c.value + " WHERE id = '" + bad.id + "'");
        auto list = list_recommendations(database.db(), ORG, id, 100);
        ASSERT_FALSE(list);
        EXPECT_EQ(store_error_debug(list.error()), c.expected);
    }
    auto id = database.seed_debtor(ORG);
    auto record = create(ai_draft(), now, id);
    // Valid JSON, but an array of a number where flags are strings, so the conversion fails and
    // not the syntax.
    database.exec("UPDATE recommendations SET risk_flags = '[1]' WHERE id = '" + record.id + "'");
    auto list = list_recommendations(database.db(), ORG, id, 100);
    ASSERT_FALSE(list);
    // Only the start of the message is compared, because the rest of the text is not fixed by this
    // test.
    EXPECT_TRUE(store_error_debug(list.error()).starts_with("DbError(\"risk_flags parse: "))
        << store_error_debug(list.error());
}

TEST(RecommendationStoreErrors, the_debug_forms_are_the_diagnostics_texts)
{
    EXPECT_EQ(store_error_debug(store_error::NotFound {}), "NotFound");
    EXPECT_EQ(store_error_debug(store_error::Expired {}), "Expired");
    EXPECT_EQ(store_error_debug(store_error::Superseded { "r-2" }), R"(Superseded("r-2"))");
    // The first status is the current one and the second the expected one. The debug form writes
    // SendUncertain, not the stored SEND_UNCERTAIN.
    EXPECT_EQ(store_error_debug(
                  store_error::WrongStatus { RecommendationStatus::SendUncertain, RecommendationStatus::Pending }),
        "WrongStatus { current: SendUncertain, expected: Pending }");
    // Quotes and backslashes inside the message are escaped, so the quoted text in the debug form
    // still has a clear end.
    EXPECT_EQ(store_error_debug(store_error::DbError { "say \"no\"\\" }), R"(DbError("say \"no\"\\"))");
}

}
}
