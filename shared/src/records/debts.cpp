#include "records/debts.h"

#include "database/audit.h"
#include "records/record_checks.h"
#include "json/stored_json.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "base/timestamps.h"
#include "base/uuid.h"

#include <array>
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

    Json mirror = Json::array();
    {
        auto statement = TRY(db.prepare(SELECT_MIRROR_ROWS_SQL));
        statement.bind(1, debtor_id);
        while (TRY(statement.step())) {
            Json entry = Json::object();
            entry["id"] = TRY(statement.text(0));
            entry["amount"] = TRY(statement.real(1));
            // Optional members appear only when the column holds a value; a due date that the
            // engine stored as a number is still the text it was written as.
            if (auto currency = statement.optional_text(2); currency && *currency)
                entry["currency"] = **currency;
            if (auto status = statement.optional_text(3); status && *status)
                entry["status"] = **status;
            if (auto due_date = statement.optional_text_lenient(4); due_date && *due_date)
                entry["due_date"] = **due_date;
            if (auto description = statement.optional_text(5); description && *description)
                entry["description"] = **description;
            mirror.push_back(std::move(entry));
        }
    }
    data["debts"] = std::move(mirror);
    std::string text = to_stored_json(data);

    auto statement = TRY(db.prepare(UPDATE_DEBTOR_DATA_SQL));
    statement.bind(1, text).bind(2, now_rfc3339()).bind(3, debtor_id).bind(4, organization_id);
    TRY(statement.run());
    return text;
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
