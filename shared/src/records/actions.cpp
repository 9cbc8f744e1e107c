#include "records/actions.h"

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

// Indexed by ActionStatus, in its order.
constexpr std::array<std::string_view, 4> STATUS_TEXTS { "PENDING", "IN_PROGRESS", "COMPLETED", "CANCELLED" };

constexpr std::string_view SELECT_ACTIONS_SQL
    = "SELECT a.id, a.debtor_id, a.type, a.status, a.assigned_to, a.due_date, a.description, a.data, "
      "a.created_at, a.updated_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE a.debtor_id = ?1 AND b.organization_id = ?2 AND b.deleted != 'true' AND a.deleted != 'true' "
      "ORDER BY a.created_at DESC";
constexpr std::string_view SELECT_ALL_ACTIONS_SQL
    = "SELECT a.id, a.debtor_id, b.name, b.surname, a.type, a.status, a.assigned_to, a.due_date, a.description, "
      "a.data, a.created_at, a.updated_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND a.deleted != 'true' "
      "ORDER BY (a.due_date IS NULL), a.due_date ASC, a.created_at DESC";
constexpr std::string_view INSERT_ACTION_SQL
    = "INSERT INTO actions (id, debtor_id, type, status, assigned_to, due_date, description, data, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
constexpr std::string_view SELECT_ACTION_OWNER_SQL
    = "SELECT a.debtor_id, a.created_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE a.id = ?1 AND b.organization_id = ?2";
constexpr std::string_view SELECT_LIVE_ACTION_OWNER_SQL
    = "SELECT a.debtor_id, a.created_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE a.id = ?1 AND b.organization_id = ?2 AND a.deleted != 'true'";
constexpr std::string_view UPDATE_ACTION_SQL
    = "UPDATE actions SET type = ?1, status = ?2, assigned_to = ?3, due_date = ?4, description = ?5, data = ?6, "
      "updated_at = ?7 WHERE id = ?8";
constexpr std::string_view SOFT_DELETE_ACTION_SQL
    = "UPDATE actions SET deleted = 'true', updated_at = ?1 WHERE id = ?2";

Result<Action> read_action(Statement const& row)
{
    Action action;
    action.id = TRY(row.text(0));
    action.debtor_id = TRY(row.text(1));
    action.type = TRY(row.text(2));
    action.status = TRY(row.text(3));
    action.assigned_to = TRY(row.optional_text(4));
    action.due_date = TRY(row.optional_text_lenient(5));
    action.description = TRY(row.optional_text(6));
    action.data = RawJson::from_stored(TRY(row.text_lenient(7)));
    action.created_at = TRY(row.text_lenient(8));
    action.updated_at = TRY(row.text_lenient(9));
    return action;
}

Result<ActionWithDebtor> read_action_with_debtor(Statement const& row)
{
    ActionWithDebtor action;
    action.id = TRY(row.text(0));
    action.debtor_id = TRY(row.text(1));
    action.debtor_name = TRY(row.text(2));
    action.debtor_surname = TRY(row.text(3));
    action.type = TRY(row.text(4));
    action.status = TRY(row.text(5));
    action.assigned_to = TRY(row.optional_text(6));
    action.due_date = TRY(row.optional_text_lenient(7));
    action.description = TRY(row.optional_text(8));
    action.data = RawJson::from_stored(TRY(row.text_lenient(9)));
    action.created_at = TRY(row.text_lenient(10));
    action.updated_at = TRY(row.text_lenient(11));
    return action;
}

// What an insert or update stores from its input; the caller sets the times.
Action action_from_input(std::string id, std::string debtor_id, ActionInput const& input)
{
    Action action;
    action.id = std::move(id);
    action.debtor_id = std::move(debtor_id);
    action.type = input.type;
    action.status = input.status.value_or(std::string(STATUS_TEXTS[static_cast<std::size_t>(ActionStatus::PENDING)]));
    action.assigned_to = input.assigned_to;
    action.due_date = input.due_date;
    action.description = input.description;
    action.data = data_or_empty(input.data);
    return action;
}

}

std::string_view action_status_text(ActionStatus status) { return STATUS_TEXTS[static_cast<std::size_t>(status)]; }

Result<std::vector<Action>> get_actions(
    Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(SELECT_ACTIONS_SQL));
    statement.bind(1, debtor_id).bind(2, organization_id);
    return read_list(statement, "action", read_action);
}

Result<std::vector<ActionWithDebtor>> get_all_actions(Connection& db, std::string const& organization_id)
{
    auto statement = TRY(db.prepare(SELECT_ALL_ACTIONS_SQL));
    statement.bind(1, organization_id);
    return read_list(statement, "action", read_action_with_debtor);
}

Result<Action> insert_action(Connection& db, std::string const& organization_id, ActionInput const& input)
{
    // IMMEDIATE: the debtor check reads before the insert that relies on it.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    TRY(require_debtor_in_organization(db, organization_id, input.debtor_id, DebtorState::Live));

    Action action = action_from_input(uuid_v4(), input.debtor_id, input);
    Json const data = data_or_empty(input.data);
    action.created_at = now_rfc3339();
    action.updated_at = action.created_at;
    std::string data_text = to_stored_json(data);

    {
        auto statement = TRY(db.prepare(INSERT_ACTION_SQL));
        statement.bind(1, action.id)
            .bind(2, action.debtor_id)
            .bind(3, action.type)
            .bind(4, action.status)
            .bind(5, action.assigned_to)
            .bind(6, action.due_date)
            .bind(7, action.description)
            .bind(8, data_text)
            .bind(9, action.created_at);
        TRY(statement.run());
    }

    auto payload = encode_action_created_payload(action.debtor_id, action.type, action.status, action.assigned_to,
        action.due_date, action.description, data_text);
    TRY(append_sync_event(db, organization_id, SyncEventType::ActionCreated, SyncEntityType::Action, action.id, payload,
        { "debtor_id", "action_type", "status", "assigned_to", "due_date", "description", "data_json" }));
    TRY(write_audit(db, AuditAction::INSERT_ACTION, action.debtor_id, 1, "Inserted action"));
    TRY(transaction.commit());
    return action;
}

Result<Action> update_action(
    Connection& db, std::string const& organization_id, std::string const& action_id, ActionInput const& input)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_ACTION_OWNER_SQL, organization_id, action_id).value_or(std::nullopt);
    if (!owner)
        return fail("Action not found or not in this organization");

    Action action = action_from_input(action_id, owner->debtor_id, input);
    Json const data = data_or_empty(input.data);
    action.updated_at = now_rfc3339();
    // The reply carries the stored creation time; the update never changes it.
    action.created_at = owner->created_at.value_or(action.updated_at);
    std::string data_text = to_stored_json(data);

    {
        auto statement = TRY(db.prepare(UPDATE_ACTION_SQL));
        statement.bind(1, action.type)
            .bind(2, action.status)
            .bind(3, action.assigned_to)
            .bind(4, action.due_date)
            .bind(5, action.description)
            .bind(6, data_text)
            .bind(7, action.updated_at)
            .bind(8, action_id);
        if (TRY(statement.run()) == 0)
            return fail("Action not found");
    }

    // All six fields go out on every update, changed or not.
    auto payload = encode_entity_update_payload({
        { "action_type", action.type },
        { "status", action.status },
        { "assigned_to", action.assigned_to },
        { "due_date", action.due_date },
        { "description", action.description },
        { "data_json", data_text },
    });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Action, action_id, payload,
        { "action_type", "status", "assigned_to", "due_date", "description", "data_json" }));
    TRY(write_audit(db, AuditAction::UPDATE_ACTION, action.debtor_id, 1, "Updated action"));
    TRY(transaction.commit());
    return action;
}

Result<bool> delete_action(Connection& db, std::string const& organization_id, std::string const& action_id)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_LIVE_ACTION_OWNER_SQL, organization_id, action_id).value_or(std::nullopt);
    if (!owner)
        return false;

    {
        auto statement = TRY(db.prepare(SOFT_DELETE_ACTION_SQL));
        statement.bind(1, now_rfc3339()).bind(2, action_id);
        if (TRY(statement.run()) == 0)
            return false;
    }

    TRY(record_soft_delete(transaction, organization_id, SyncEntityType::Action, action_id, AuditAction::DELETE_ACTION,
        owner->debtor_id, "Deleted action (soft delete)"));
    TRY(transaction.commit());
    return true;
}

}
