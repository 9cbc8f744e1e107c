#include "records/debts.h"

#include "database/audit.h"
#include "records/record_checks.h"
#include "json/stored_json.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "base/timestamps.h"
#include "base/uuid.h"

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>

namespace tarnu {

namespace {

// Indexed by DebtStatus, in its order.
constexpr std::array<std::string_view, 4> STATUS_TEXTS { "ACTIVE", "PAID", "OVERDUE", "CANCELLED" };

constexpr std::string_view DEBT_NOT_FOUND_IN_ORGANIZATION = "Debt not found or not in this organization";

constexpr std::string_view SELECT_DEBTS_SQL
    = "SELECT d.id, d.debtor_id, d.amount, d.currency, d.status, d.due_date, d.description, d.data, "
      "d.created_at, d.updated_at FROM debts d JOIN debtors b ON b.id = d.debtor_id "
      "WHERE d.debtor_id = ?1 AND b.organization_id = ?2 AND b.deleted != 'true' ORDER BY d.created_at DESC";
constexpr std::string_view INSERT_DEBT_SQL
    = "INSERT INTO debts (id, debtor_id, amount, currency, status, due_date, description, data, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
constexpr std::string_view SELECT_DEBT_OWNER_SQL
    = "SELECT d.debtor_id, d.created_at FROM debts d JOIN debtors b ON b.id = d.debtor_id "
      "WHERE d.id = ?1 AND b.organization_id = ?2";
constexpr std::string_view UPDATE_DEBT_SQL
    = "UPDATE debts SET amount = ?1, currency = ?2, status = ?3, due_date = ?4, description = ?5, data = ?6, "
      "updated_at = ?7 WHERE id = ?8";
constexpr std::string_view DELETE_DEBT_SQL = "DELETE FROM debts WHERE id = ?1";
constexpr std::string_view SELECT_DEBTOR_DATA_SQL = "SELECT data FROM debtors WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view SELECT_MIRROR_ROWS_SQL
    = "SELECT id, amount, currency, status, due_date, description FROM debts WHERE debtor_id = ?1 "
      "ORDER BY created_at DESC";
constexpr std::string_view SELECT_DEBTOR_IN_ORGANIZATION_SQL
    = "SELECT 1 FROM debtors WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view UPDATE_MIRRORED_DEBT_SQL
    = "UPDATE debts SET amount = ?1, currency = ?2, status = ?3, due_date = ?4, description = ?5, updated_at = ?6 "
      "WHERE id = ?7 AND debtor_id = ?8";
constexpr std::string_view DELETE_MIRRORED_DEBT_SQL = "DELETE FROM debts WHERE id = ?1 AND debtor_id = ?2";
constexpr std::string_view UPDATE_DEBTOR_DATA_SQL
    = "UPDATE debtors SET data = ?1, updated_at = ?2 WHERE id = ?3 AND organization_id = ?4";

Result<Debt> read_debt(Statement const& row)
{
    Debt debt;
    debt.id = TRY(row.text(0));
    debt.debtor_id = TRY(row.text(1));
    debt.amount = TRY(row.real(2));
    debt.currency = TRY(row.text(3));
    debt.status = TRY(row.text(4));
    debt.due_date = TRY(row.optional_text_lenient(5));
    debt.description = TRY(row.optional_text(6));
    debt.data = RawJson::from_stored(TRY(row.text_lenient(7)));
    debt.created_at = TRY(row.text_lenient(8));
    debt.updated_at = TRY(row.text_lenient(9));
    return debt;
}

// Inside the debt write's transaction: the debtor's ENTITY_UPDATED event for its new data text,
// then the audit row.
Result<void> record_debt_change(Transaction& transaction, std::string const& organization_id,
    std::string const& debtor_id, std::string const& data_text, AuditAction audit_action,
    std::string_view audit_details)
{
    Connection& db = transaction.connection();
    auto payload = encode_entity_update_payload({ { "data_json", data_text } });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Debtor, debtor_id, payload,
        { "data_json" }));
    TRY(write_audit(db, audit_action, debtor_id, 1, audit_details));
    return {};
}

// What an insert or update stores from its input; the caller sets the times.
Debt debt_from_input(std::string id, std::string debtor_id, DebtInput const& input)
{
    Debt debt;
    debt.id = std::move(id);
    debt.debtor_id = std::move(debtor_id);
    debt.amount = input.amount;
    debt.currency = input.currency.value_or("USD");
    debt.status = input.status.value_or(std::string(STATUS_TEXTS[static_cast<std::size_t>(DebtStatus::ACTIVE)]));
    debt.due_date = input.due_date;
    debt.description = input.description;
    debt.data = data_or_empty(input.data);
    return debt;
}

// One debt row (the columns of SELECT_MIRROR_ROWS_SQL) as the mirror carries it.
Result<Json> mirror_entry(Statement const& row)
{
    Json entry = Json::object();
    entry["id"] = TRY(row.text(0));
    entry["amount"] = TRY(row.real(1));
    // Optional members appear only when the column holds a value; a due date that the engine
    // stored as a number is still the text it was written as.
    if (auto currency = row.optional_text(2); currency && *currency)
        entry["currency"] = **currency;
    if (auto status = row.optional_text(3); status && *status)
        entry["status"] = **status;
    if (auto due_date = row.optional_text_lenient(4); due_date && *due_date)
        entry["due_date"] = **due_date;
    if (auto description = row.optional_text(5); description && *description)
        entry["description"] = **description;
    return entry;
}

// The debtor's rows as the mirror lists them, newest first.
Result<Json> read_debts_mirror(Connection& db, std::string const& debtor_id)
{
    Json mirror = Json::array();
    auto statement = TRY(db.prepare(SELECT_MIRROR_ROWS_SQL));
    statement.bind(1, debtor_id);
    while (TRY(statement.step()))
        mirror.push_back(TRY(mirror_entry(statement)));
    return mirror;
}

// One entry of a received mirror: the row it stands for, and the entry as mirror_entry writes
// that row, to compare with a stored one.
struct MirroredDebt {
    Debt row;
    Json entry;
};

// A text member, absent, or nullopt when it holds anything else.
std::optional<OptionalText> optional_member(Json const& entry, char const* name)
{
    auto found = entry.find(name);
    if (found == entry.end())
        return OptionalText();
    if (!found->is_string())
        return std::nullopt;
    return OptionalText(found->get<std::string>());
}

std::optional<MirroredDebt> read_mirrored_debt(Json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto id = entry.find("id");
    auto amount = entry.find("amount");
    if (id == entry.end() || !id->is_string() || id->get_ref<std::string const&>().empty() || amount == entry.end()
        || !amount->is_number())
        return std::nullopt;
    DebtInput input;
    input.amount = amount->get<double>();
    // The mirror writes an amount that is not finite as null: no row can take an amount it does not know.
    if (!std::isfinite(input.amount))
        return std::nullopt;
    std::pair<char const*, OptionalText*> const members[] { { "currency", &input.currency },
        { "status", &input.status }, { "due_date", &input.due_date }, { "description", &input.description } };
    for (auto const& [name, slot] : members) {
        auto value = optional_member(entry, name);
        if (!value)
            return std::nullopt;
        *slot = std::move(*value);
    }
    // Where the mirror names no currency or status the row takes insert_debt's defaults: lists
    // read both as text.
    MirroredDebt debt { debt_from_input(id->get<std::string>(), {}, input), Json::object() };
    debt.entry["id"] = debt.row.id;
    debt.entry["amount"] = debt.row.amount;
    debt.entry["currency"] = debt.row.currency;
    debt.entry["status"] = debt.row.status;
    if (debt.row.due_date)
        debt.entry["due_date"] = *debt.row.due_date;
    if (debt.row.description)
        debt.entry["description"] = *debt.row.description;
    return debt;
}

// The debts of a data text's mirror, or nullopt when it holds none this system could have
// written: data that is not an object, no "debts" array, an entry that does not read as a debt
// or a debt id given twice.
std::optional<std::vector<MirroredDebt>> read_mirror(std::string_view data_text)
{
    Json const data = from_stored_json(data_text);
    if (!data.is_object())
        return std::nullopt;
    auto debts = data.find("debts");
    if (debts == data.end() || !debts->is_array())
        return std::nullopt;
    std::vector<MirroredDebt> mirror;
    std::set<std::string, std::less<>> ids;
    for (auto const& entry : *debts) {
        auto debt = read_mirrored_debt(entry);
        if (!debt || !ids.insert(debt->row.id).second)
            return std::nullopt;
        mirror.push_back(std::move(*debt));
    }
    return mirror;
}

}

std::string_view debt_status_text(DebtStatus status) { return STATUS_TEXTS[static_cast<std::size_t>(status)]; }

Result<std::vector<Debt>> get_debts(Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(SELECT_DEBTS_SQL));
    statement.bind(1, debtor_id).bind(2, organization_id);
    return read_list(statement, "debt", read_debt);
}

Result<std::string> sync_debts_into_debtor_data(
    Transaction& transaction, std::string const& organization_id, std::string const& debtor_id)
{
    Connection& db = transaction.connection();

    Json data;
    {
        auto statement = TRY(query_row(db, SELECT_DEBTOR_DATA_SQL, debtor_id, organization_id));
        data = from_stored_json(TRY(statement.text_lenient(0)));
    }
    if (!data.is_object())
        data = Json::object();

    data["debts"] = TRY(read_debts_mirror(db, debtor_id));
    std::string text = to_stored_json(data);

    auto statement = TRY(db.prepare(UPDATE_DEBTOR_DATA_SQL));
    statement.bind(1, text).bind(2, now_rfc3339()).bind(3, debtor_id).bind(4, organization_id);
    TRY(statement.run());
    return text;
}

Result<Json> with_debts_from_rows(Connection& db, std::string const& debtor_id, Json data)
{
    return with_debts_mirror(std::move(data), TRY(read_debts_mirror(db, debtor_id)));
}

Json with_debts_mirror(Json data, Json mirror)
{
    bool const holds_debts = data.is_object() && data.contains("debts");
    // Without rows, data that names no debts already says what the rows say.
    if (mirror.empty() && !holds_debts)
        return data;
    if (!data.is_object())
        data = Json::object();
    data["debts"] = std::move(mirror);
    return data;
}

Result<void> store_debts_from_debtor_data(Connection& db, std::string const& organization_id,
    std::string const& debtor_id, std::string_view data_text, std::string const& time)
{
    auto mirror = read_mirror(data_text);
    if (!mirror)
        return {};
    if (!TRY(query_one(db, SELECT_DEBTOR_IN_ORGANIZATION_SQL, debtor_id, organization_id)))
        return {};

    // The rows as the mirror would carry them; a row that cannot be read so counts as different:
    // the mirror's entry rewrites it, or it goes.
    std::map<std::string, Json, std::less<>> rows;
    {
        auto statement = TRY(db.prepare(SELECT_MIRROR_ROWS_SQL));
        statement.bind(1, debtor_id);
        while (TRY(statement.step())) {
            auto id = statement.text_lenient(0);
            if (!id)
                continue;
            rows[*id] = mirror_entry(statement).value_or(Json());
        }
    }

    std::set<std::string_view> kept;
    for (auto const& debt : *mirror)
        kept.insert(debt.row.id);
    for (auto const& [id, entry] : rows) {
        if (kept.contains(id))
            continue;
        auto statement = TRY(db.prepare(DELETE_MIRRORED_DEBT_SQL));
        TRY(statement.bind(1, id).bind(2, debtor_id).run());
    }

    // Oldest first, as the mirror lists the newest first: rows added together keep its order
    // where their creation times tie.
    for (auto debt = mirror->rbegin(); debt != mirror->rend(); ++debt) {
        auto const& row = debt->row;
        auto stored = rows.find(row.id);
        if (stored != rows.end() && stored->second == debt->entry)
            continue;
        auto statement = TRY(db.prepare(stored != rows.end() ? UPDATE_MIRRORED_DEBT_SQL : INSERT_DEBT_SQL));
        if (stored != rows.end()) {
            statement.bind(1, row.amount)
                .bind(2, row.currency)
                .bind(3, row.status)
                .bind(4, row.due_date)
                .bind(5, row.description)
                .bind(6, time)
                .bind(7, row.id)
                .bind(8, debtor_id);
        } else {
            statement.bind(1, row.id)
                .bind(2, debtor_id)
                .bind(3, row.amount)
                .bind(4, row.currency)
                .bind(5, row.status)
                .bind(6, row.due_date)
                .bind(7, row.description)
                .bind(8, "{}")  // the mirror does not carry a debt's own data
                .bind(9, time);
        }
        TRY(statement.run());
    }
    return {};
}

Result<Debt> insert_debt(Connection& db, std::string const& organization_id, DebtInput const& input)
{
    // IMMEDIATE: the debtor check and the mirror read come before the writes that depend on them.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    TRY(require_debtor_in_organization(db, organization_id, input.debtor_id, DebtorState::Live));

    Debt debt = debt_from_input(uuid_v4(), input.debtor_id, input);
    Json const data = data_or_empty(input.data);
    debt.created_at = now_rfc3339();
    debt.updated_at = debt.created_at;

    {
        auto statement = TRY(db.prepare(INSERT_DEBT_SQL));
        statement.bind(1, debt.id)
            .bind(2, debt.debtor_id)
            .bind(3, debt.amount)
            .bind(4, debt.currency)
            .bind(5, debt.status)
            .bind(6, debt.due_date)
            .bind(7, debt.description)
            .bind(8, to_stored_json(data))
            .bind(9, debt.created_at);
        TRY(statement.run());
    }

    auto data_text = TRY(sync_debts_into_debtor_data(transaction, organization_id, debt.debtor_id));
    TRY(record_debt_change(
        transaction, organization_id, debt.debtor_id, data_text, AuditAction::INSERT_DEBT, "Inserted debt"));
    TRY(transaction.commit());
    return debt;
}

Result<Debt> update_debt(
    Connection& db, std::string const& organization_id, std::string const& debt_id, DebtInput const& input)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_DEBT_OWNER_SQL, organization_id, debt_id).value_or(std::nullopt);
    if (!owner)
        return fail(std::string(DEBT_NOT_FOUND_IN_ORGANIZATION));

    Debt debt = debt_from_input(debt_id, owner->debtor_id, input);
    Json const data = data_or_empty(input.data);
    debt.updated_at = now_rfc3339();
    // The reply carries the stored creation time; the update never changes it.
    debt.created_at = owner->created_at.value_or(debt.updated_at);

    {
        auto statement = TRY(db.prepare(UPDATE_DEBT_SQL));
        statement.bind(1, debt.amount)
            .bind(2, debt.currency)
            .bind(3, debt.status)
            .bind(4, debt.due_date)
            .bind(5, debt.description)
            .bind(6, to_stored_json(data))
            .bind(7, debt.updated_at)
            .bind(8, debt_id);
        if (TRY(statement.run()) == 0)
            return fail("Debt not found");
    }

    auto data_text = TRY(sync_debts_into_debtor_data(transaction, organization_id, debt.debtor_id));
    TRY(record_debt_change(
        transaction, organization_id, debt.debtor_id, data_text, AuditAction::UPDATE_DEBT, "Updated debt"));
    TRY(transaction.commit());
    return debt;
}

Result<bool> delete_debt(Connection& db, std::string const& organization_id, std::string const& debt_id)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_DEBT_OWNER_SQL, organization_id, debt_id).value_or(std::nullopt);
    if (!owner)
        return false;

    {
        auto statement = TRY(db.prepare(DELETE_DEBT_SQL));
        statement.bind(1, debt_id);
        if (TRY(statement.run()) == 0)
            return false;
    }

    auto data_text = TRY(sync_debts_into_debtor_data(transaction, organization_id, owner->debtor_id));
    TRY(record_debt_change(
        transaction, organization_id, owner->debtor_id, data_text, AuditAction::DELETE_DEBT, "Deleted debt"));
    TRY(transaction.commit());
    return true;
}

}
