/*
 * Keeps recommendations in the database and moves them through their statuses.
 * create_recommendation inserts a PENDING row with the debtor's snapshot hash and, in the same
 * transaction, retires that debtor's open rows by pointing them to the new one. Accepting and
 * rejecting share record_decision, whose UPDATE changes a row only while it is pending and not
 * superseded, and which looks for the reason afterwards if nothing changed. Reads go through one
 * column list and one row parser, so a stored value that does not parse gives an error instead of
 * a partly filled record.
 */
#include "copilot/recommendation_store.h"

#include "base/uuid.h"
#include "copilot/debtor_snapshot.h"
#include "copilot/unicode_text.h"
#include "json/strict_json.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnu {

namespace {

// The one mapping between a status, its stored text and its debug name. A status missing here
// would give an empty text when written and could not be parsed when read.
constexpr std::pair<RecommendationStatus, std::pair<std::string_view, std::string_view>> STATUSES[] = {
    { RecommendationStatus::Pending, { "PENDING", "Pending" } },
    { RecommendationStatus::Accepted, { "ACCEPTED", "Accepted" } },
    { RecommendationStatus::Rejected, { "REJECTED", "Rejected" } },
    { RecommendationStatus::Sent, { "SENT", "Sent" } },
    { RecommendationStatus::Expired, { "EXPIRED", "Expired" } },
    { RecommendationStatus::SendUncertain, { "SEND_UNCERTAIN", "SendUncertain" } },
};

std::unexpected<RecommendationStoreError> db_error(std::string message)
{
    return std::unexpected<RecommendationStoreError>(store_error::DbError { std::move(message) });
}

std::unexpected<RecommendationStoreError> store_failure(RecommendationStoreError error)
{
    return std::unexpected<RecommendationStoreError>(std::move(error));
}

// read_recommendation_row reads by position, so a column inserted or moved here shifts its
// indexes. The INSERT in create_recommendation spells out its own list.
constexpr std::string_view COLUMNS
    = "id, organization_id, debtor_id, ai_connector_code, created_by, source, channel, priority, tone, timing, "
      "draft_subject, draft_body, rationale, risk_flags, prompt_version, status, created_at, decided_at, "
      "superseded_by, snapshot_hash";

// The 20 columns as texts, in table order.
struct RecommendationRow {
    std::string id, organization_id, debtor_id, ai_connector_code, created_by, source, channel, priority, tone, timing;
    std::optional<std::string> draft_subject;
    std::string draft_body;
    std::optional<std::string> rationale;
    std::string risk_flags, prompt_version, status, created_at;
    std::optional<std::string> decided_at, superseded_by;
    std::string snapshot_hash;
};

Result<RecommendationRow> read_recommendation_row(Statement const& s)
{
    RecommendationRow row;
    row.id = TRY(s.text(0));
    row.organization_id = TRY(s.text(1));
    row.debtor_id = TRY(s.text(2));
    row.ai_connector_code = TRY(s.text(3));
    row.created_by = TRY(s.text(4));
    row.source = TRY(s.text(5));
    row.channel = TRY(s.text(6));
    row.priority = TRY(s.text(7));
    row.tone = TRY(s.text(8));
    row.timing = TRY(s.text(9));
    row.draft_subject = TRY(s.optional_text(10));
    row.draft_body = TRY(s.text(11));
    row.rationale = TRY(s.optional_text(12));
    row.risk_flags = TRY(s.text(13));
    row.prompt_version = TRY(s.text(14));
    row.status = TRY(s.text(15));
    row.created_at = TRY(s.text_lenient(16));
    row.decided_at = TRY(s.optional_text_lenient(17));
    row.superseded_by = TRY(s.optional_text(18));
    row.snapshot_hash = TRY(s.text(19));
    return row;
}

// Turns the texts into typed values and stops at the first one that does not parse, naming the
// column or the bad value. The texts are moved into the record only after these tests, because the
// messages still use them.
Result<RecommendationRecord> recommendation_from_row(RecommendationRow row)
{
    RecommendationRecord record;
    auto created = parse_rfc3339(row.created_at);
    if (!created)
        return fail("created_at parse: " + created.error());
    record.created_at = *created;
    if (row.decided_at) {
        auto decided = parse_rfc3339(*row.decided_at);
        if (!decided)
            return fail("decided_at parse: " + decided.error());
        record.decided_at = *decided;
    }
    // The lambda catches the early return of TRY, so that a failure in either step ends up in
    // flags and gets the "risk_flags parse: " prefix below.
    auto flags = [&]() -> Result<std::vector<std::string>> {
        return read_string_array(TRY(parse_strict_json(row.risk_flags)), "risk_flags");
    }();
    if (!flags)
        return fail("risk_flags parse: " + flags.error());
    record.risk_flags = std::move(*flags);
    auto source = parse_source(row.source);
    if (!source)
        return fail("unknown source: " + row.source);
    // Email is the one channel known here; create_recommendation writes it as a literal.
    if (row.channel != "EMAIL")
        return fail("unknown channel: " + row.channel);
    auto priority = parse_priority(row.priority);
    if (!priority)
        return fail("unknown priority: " + row.priority);
    auto tone = parse_tone(row.tone);
    if (!tone)
        return fail("unknown tone: " + row.tone);
    auto timing = parse_timing(row.timing);
    if (!timing)
        return fail("unknown timing: " + row.timing);
    auto status = parse_status(row.status);
    if (!status)
        return fail("unknown recommendation status: " + row.status);
    record.id = std::move(row.id);
    record.organization_id = std::move(row.organization_id);
    record.debtor_id = std::move(row.debtor_id);
    record.ai_connector_code = std::move(row.ai_connector_code);
    record.created_by = std::move(row.created_by);
    record.source = *source;
    record.channel = RecommendationChannel::Email;
    record.priority = *priority;
    record.tone = *tone;
    record.timing = *timing;
    record.draft_subject = std::move(row.draft_subject);
    record.draft_body = std::move(row.draft_body);
    record.rationale = std::move(row.rationale);
    record.prompt_version = std::move(row.prompt_version);
    record.status = *status;
    record.superseded_by = std::move(row.superseded_by);
    record.snapshot_hash = std::move(row.snapshot_hash);
    return record;
}

Result<RecommendationRecord> read_record(Statement const& statement)
{
    return recommendation_from_row(TRY(read_recommendation_row(statement)));
}

// An empty list gives "[]". dump throws on text that is not valid UTF-8, so the caller needs a
// handler.
std::string risk_flags_text(std::vector<std::string> const& flags) { return nlohmann::json(flags).dump(); }

}

std::string_view stored_text(RecommendationStatus status)
{
    for (auto const& [value, texts] : STATUSES)
        if (value == status)
            return texts.first;
    return {};
}

std::string_view variant_name(RecommendationStatus status)
{
    for (auto const& [value, texts] : STATUSES)
        if (value == status)
            return texts.second;
    return {};
}

// Matches the stored form exactly: "PENDING" is found, while "Pending" is not.
std::optional<RecommendationStatus> parse_status(std::string_view text)
{
    for (auto const& [value, texts] : STATUSES)
        if (texts.first == text)
            return value;
    return std::nullopt;
}

std::string store_error_debug(RecommendationStoreError const& error)
{
    // std::visit needs an overload for each alternative, so a new error kind does not compile
    // until it gets its text here.
    struct Visitor {
        std::string operator()(store_error::NotFound const&) const { return "NotFound"; }
        std::string operator()(store_error::Superseded const& e) const
        {
            return "Superseded(" + debug_quoted(e.by) + ")";
        }
        std::string operator()(store_error::Expired const&) const { return "Expired"; }
        std::string operator()(store_error::WrongStatus const& e) const
        {
            // Doubled braces print as single ones: "WrongStatus { current: Accepted, expected:
            // Pending }".
            return fmt::format(
                "WrongStatus {{ current: {}, expected: {} }}", variant_name(e.current), variant_name(e.expected));
        }
        std::string operator()(store_error::DbError const& e) const
        {
            return "DbError(" + debug_quoted(e.message) + ")";
        }
    };
    return std::visit(Visitor {}, error);
}

StoreResult<RecommendationRecord> create_recommendation(Connection& connection, std::string const& organization_id,
    std::string const& debtor_id, std::string const& ai_connector_code, std::string const& created_by,
    StrategyDraft const& draft, UtcTime now)
{
    // IMMEDIATE takes the write lock before the first read, so no other writer can change the
    // debtor between the snapshot and the insert. The early returns below leave without a commit,
    // which undoes the work done so far.
    auto transaction = TRY(Transaction::begin(connection, TransactionKind::Immediate));
    if (TRY(count(connection,
            "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'", debtor_id,
            organization_id))
        == 0)
        return store_failure(store_error::NotFound {});
    // The id must exist before the insert, because the rows being retired store it as
    // superseded_by.
    auto const id = uuid_v4();
    auto snapshot_hash = build_debtor_snapshot(connection, organization_id, debtor_id);
    if (!snapshot_hash)
        return store_failure(snapshot_hash.error());
    auto const now_text = format_rfc3339(now);
    {
        // Leaves at most the new row open for this debtor. If R1 is ACCEPTED when R2 is created,
        // R1 becomes REJECTED with superseded_by R2 and its decided_at is overwritten. Rows that
        // are SENT, EXPIRED, SEND_UNCERTAIN or already REJECTED keep their state.
        auto statement = TRY(connection.prepare(
            "UPDATE recommendations SET status = 'REJECTED', decided_at = ?1, superseded_by = ?2 "
            "WHERE organization_id = ?3 AND debtor_id = ?4 AND id != ?2 AND status IN ('PENDING', 'ACCEPTED')"));
        statement.bind(1, now_text).bind(2, id).bind(3, organization_id).bind(4, debtor_id);
        TRY(statement.run());
    }
    std::string flags;
    // Turns the exception of the JSON library into this store's error value. The retired rows come
    // back too, since the transaction is not committed.
    try {
        flags = risk_flags_text(draft.risk_flags);
    } catch (nlohmann::json::exception const& error) {
        return db_error(error.what());
    }
    {
        // Channel, status and the two empty decision columns are literals, so the parameter
        // numbers do not equal the column positions: priority is the eighth column but ?7.
        auto statement = TRY(connection.prepare(
            "INSERT INTO recommendations (id, organization_id, debtor_id, ai_connector_code, created_by, source, "
            "channel, priority, tone, timing, draft_subject, draft_body, rationale, risk_flags, prompt_version, "
            "status, created_at, decided_at, superseded_by, snapshot_hash) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'EMAIL', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'PENDING', ?15, NULL, "
            "NULL, ?16)"));
        statement.bind(1, id)
            .bind(2, organization_id)
            .bind(3, debtor_id)
            .bind(4, ai_connector_code)
            .bind(5, created_by)
            .bind(6, stored_text(draft.source))
            .bind(7, stored_text(draft.priority))
            .bind(8, stored_text(draft.tone))
            .bind(9, stored_text(draft.timing))
            .bind(10, draft.draft_subject)
            .bind(11, draft.draft_body)
            .bind(12, draft.rationale)
            .bind(13, flags)
            .bind(14, draft.prompt_version)
            .bind(15, now_text)
            .bind(16, *snapshot_hash);
        TRY(statement.run());
    }
    TRY(transaction.commit());
    // Reads the row back through the usual parser, so the caller gets what is stored. The commit
    // is already done, so an error from here does not mean that the row was not written.
    return get_recommendation(connection, organization_id, id);
}

StoreResult<std::vector<RecommendationRecord>> list_recommendations(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id, std::uint64_t limit)
{
    std::vector<RecommendationRecord> records;
    if (limit == 0)
        return records;
    // The id breaks ties between equal created_at values, which keeps the order and the cut at the
    // limit the same from call to call.
    auto statement = TRY(connection.prepare(fmt::format("SELECT {} FROM recommendations "
                                                        "WHERE organization_id = ?1 AND debtor_id = ?2 "
                                                        "ORDER BY created_at DESC, id DESC LIMIT ?3",
        COLUMNS)));
    // The cap of 200 is applied before the cast: a huge unsigned limit would otherwise turn
    // negative, which SQL engines such as SQLite take as no limit.
    statement.bind(1, organization_id)
        .bind(2, debtor_id)
        .bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 200)));
    // One row that cannot be parsed fails the whole list; it is not skipped.
    while (TRY(statement.step()))
        records.push_back(TRY(read_record(statement)));
    return records;
}

StoreResult<RecommendationRecord> get_recommendation(
    Connection& connection, std::string const& organization_id, std::string const& recommendation_id)
{
    // The organization is part of the search, so an id that belongs to another one gives NotFound,
    // just like an unknown id.
    auto row = TRY(query_one(connection,
        fmt::format("SELECT {} FROM recommendations WHERE organization_id = ?1 AND id = ?2", COLUMNS), organization_id,
        recommendation_id));
    if (!row)
        return store_failure(store_error::NotFound {});
    return TRY(read_record(*row));
}

// The test and the change are one UPDATE, so of two competing decisions only the first finds the
// row pending. The target is not checked here; the two callers pass Accepted or Rejected.
StoreResult<void> record_decision(Connection& connection, std::string const& organization_id,
    std::string const& recommendation_id, RecommendationStatus target, UtcTime now)
{
    auto transaction = TRY(Transaction::begin(connection, TransactionKind::Immediate));
    std::int64_t changed = 0;
    {
        auto statement = TRY(connection.prepare(
            "UPDATE recommendations SET status = ?1, decided_at = ?2 "
            "WHERE organization_id = ?3 AND id = ?4 AND status = 'PENDING' AND superseded_by IS NULL"));
        statement.bind(1, stored_text(target))
            .bind(2, format_rfc3339(now))
            .bind(3, organization_id)
            .bind(4, recommendation_id);
        changed = TRY(statement.run());
    }
    if (changed == 1) {
        TRY(transaction.commit());
        return {};
    }
    // Find out why; the transaction rolls back as it goes out of scope.
    auto row = TRY(query_one(connection,
        "SELECT status, superseded_by FROM recommendations WHERE organization_id = ?1 AND id = ?2", organization_id,
        recommendation_id));
    if (!row)
        return store_failure(store_error::NotFound {});
    auto status_text = TRY(row->text(0));
    auto superseded_by = TRY(row->optional_text(1));
    // Must come before the status test: a superseded row is also REJECTED, and WrongStatus would
    // hide which recommendation replaced it.
    if (superseded_by)
        return store_failure(store_error::Superseded { *superseded_by });
    auto status = parse_status(status_text);
    if (!status)
        return db_error("unknown recommendation status: " + status_text);
    // Reached for example when a recommendation is accepted twice: the second call reports current
    // Accepted, expected Pending, and the first decided_at stays.
    return store_failure(store_error::WrongStatus { *status, RecommendationStatus::Pending });
}

StoreResult<void> accept_recommendation(
    Connection& connection, std::string const& organization_id, std::string const& recommendation_id, UtcTime now)
{
    return record_decision(connection, organization_id, recommendation_id, RecommendationStatus::Accepted, now);
}

StoreResult<void> reject_recommendation(
    Connection& connection, std::string const& organization_id, std::string const& recommendation_id, UtcTime now)
{
    return record_decision(connection, organization_id, recommendation_id, RecommendationStatus::Rejected, now);
}

}
