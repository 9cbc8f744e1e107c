/*
 * Builds the SQL for actions once from the column tables and runs the reads and writes over it. A
 * read prepares a statement, binds the ids and turns each row into a record. A write opens an
 * IMMEDIATE transaction, establishes the debtor that ties the action to the organization, changes
 * the row, logs the change and commits last, so a return before the commit keeps nothing. In an
 * insert or update one set of stored values feeds both the statement and the sync event, which
 * keeps the row and the payload in step.
 */
#include "records/actions.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "json/stored_json.h"
#include "records/record_checks.h"

#include <array>
#include <utility>

namespace tarnu {

namespace {

// Indexed by ActionStatus, in its order.
constexpr auto& STATUS_TEXTS = ACTION_STATUSES;
// CANCELLED is 3, so the array must hold 3 + 1 = 4 texts; adding or removing a text alone stops
// the build. Only the count is compared: the order must be kept by hand, and an enumerator placed
// after CANCELLED has to take its place in this line.
static_assert(std::size(ACTION_STATUSES) == static_cast<std::size_t>(ActionStatus::CANCELLED) + 1);

// The select list, the row reads, the INSERT, the UPDATE and the payloads all come from this one
// table, so a column added there reaches them together.
constexpr RecordColumns<Action> COLUMNS { ACTION_COLUMNS };
constexpr RecordColumns<ActionWithDebtor> WITH_DEBTOR_COLUMNS { ACTION_WITH_DEBTOR_COLUMNS };

// The organization is a column of debtors, so the filter on b.organization_id needs this join. The
// blanks at both ends separate it from the select list and the WHERE.
constexpr std::string_view FROM_ACTIONS_SQL = " FROM actions a JOIN debtors b ON b.id = a.debtor_id ";

// A debtor of another organization matches no row, so the caller gets an empty list, not an error.
// The flag is compared as text; a NULL in deleted would fail `!= 'true'` too and hide the row.
std::string const SELECT_ACTIONS_SQL = "SELECT " + select_list(COLUMNS, "a") + std::string(FROM_ACTIONS_SQL)
    + "WHERE a.debtor_id = ?1 AND b.organization_id = ?2 AND b.deleted != 'true' AND a.deleted != 'true' "
      "ORDER BY a.created_at DESC";
// CROSS JOIN: the actions are read and only their debtors looked up; the planner would otherwise
// walk every debtor of the organization for them.
std::string const SELECT_ALL_ACTIONS_SQL = "SELECT " + select_list(WITH_DEBTOR_COLUMNS, "a")
    + " FROM actions a CROSS JOIN debtors b ON b.id = a.debtor_id "
    + "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND a.deleted != 'true' "
      "ORDER BY (a.due_date IS NULL), a.due_date ASC, a.created_at DESC";
std::string const INSERT_ACTION_SQL = insert_sql(COLUMNS, "actions");
// Leaves out the test of a.deleted, so an update also finds soft-deleted actions. Neither owner
// look-up tests b.deleted: actions of a soft-deleted debtor are still found.
constexpr std::string_view SELECT_ACTION_OWNER_SQL
    = "SELECT a.debtor_id, a.created_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE a.id = ?1 AND b.organization_id = ?2";
// With the deleted test, a second delete of the same action finds no owner and so logs no second
// event.
constexpr std::string_view SELECT_LIVE_ACTION_OWNER_SQL
    = "SELECT a.debtor_id, a.created_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE a.id = ?1 AND b.organization_id = ?2 AND a.deleted != 'true'";
std::string const UPDATE_ACTION_SQL = update_sql(COLUMNS, "actions");
// Matches by id alone; delete_action must first have found the action in the organization, within
// the same transaction.
constexpr std::string_view SOFT_DELETE_ACTION_SQL
    = "UPDATE actions SET deleted = 'true', updated_at = ?1 WHERE id = ?2";

std::vector<std::string> const CREATED_FIELDS = sync_fields(COLUMNS);
// Fields::Updated narrows the list to the six Field columns; debtor_id is left out because an
// update never moves an action to another debtor.
std::vector<std::string> const UPDATED_FIELDS = sync_fields(COLUMNS, Fields::Updated);

Result<Action> read_action(Statement const& row)
{
    Action action;
    TRY(read_columns_into(COLUMNS, row, action));
    return action;
}

Result<ActionWithDebtor> read_action_with_debtor(Statement const& row)
{
    ActionWithDebtor action;
    TRY(read_columns_into(WITH_DEBTOR_COLUMNS, row, action));
    return action;
}

// What an insert or update stores from its input; the caller sets the times.
Action action_from_input(std::string id, std::string debtor_id, ActionInput const& input)
{
    Action action;
    action.id = std::move(id);
    action.debtor_id = std::move(debtor_id);
    action.type = input.type;
    // Only an absent status becomes "PENDING" (index 0). An empty string is kept and then refused
    // by check_action_values.
    action.status = input.status.value_or(std::string(STATUS_TEXTS[static_cast<std::size_t>(ActionStatus::PENDING)]));
    action.assigned_to = input.assigned_to;
    action.due_date = input.due_date;
    action.description = input.description;
    action.data = data_or_empty(input.data);
    return action;
}

// What every peer's intake checks of a created action; an update writes the same fields.
Result<void> check_action_values(Action const& action)
{
    // The type goes first, so an input wrong in both is reported for its type.
    TRY(require_one_of("type", action.type, ACTION_TYPES));
    return require_one_of("status", action.status, ACTION_STATUSES);
}

}

// Indexes without a range check: the argument must be one of the four enumerators, 0 to 3.
std::string_view action_status_text(ActionStatus status) { return STATUS_TEXTS[static_cast<std::size_t>(status)]; }

Result<std::vector<Action>> get_actions(
    Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(SELECT_ACTIONS_SQL));
    // The debtor is ?1 and the organization ?2, the reverse of the function's parameters. Both are
    // strings, so a swap would compile and just find nothing.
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
    // Built and checked before the transaction begins, so a refused type or status never takes the
    // write lock.
    Action action = action_from_input(uuid_v4(), input.debtor_id, input);
    TRY(check_action_values(action));
    // IMMEDIATE: the debtor check reads before the insert that relies on it.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    TRY(require_debtor_in_organization(db, organization_id, input.debtor_id, DebtorState::Live));

    Json const data = data_or_empty(input.data);
    // One clock reading serves both times, so a new action has created_at equal to updated_at.
    action.created_at = now_rfc3339();
    action.updated_at = action.created_at;
    std::string data_text = to_stored_json(data);

    // Taken from the action, so the id and both times must be set by now.
    auto values = stored_values(COLUMNS, action, data_text);
    {
        // The block ends the statement before the log writes and the commit.
        auto statement = TRY(db.prepare(INSERT_ACTION_SQL));
        bind_values(statement, COLUMNS, values);
        TRY(statement.run());
    }

    TRY(append_sync_event(db, organization_id, SyncEventType::ActionCreated, SyncEntityType::Action, action.id,
        created_payload(COLUMNS, values), CREATED_FIELDS));
    TRY(write_audit(db, AuditAction::INSERT_ACTION, action.debtor_id, 1, "Inserted action"));
    TRY(transaction.commit());
    return action;
}

Result<Action> update_action(
    Connection& db, std::string const& organization_id, std::string const& action_id, ActionInput const& input)
{
    // IMMEDIATE takes the write lock before the look-up, so no other connection can change or
    // remove the action between finding its owner and updating it.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_ACTION_OWNER_SQL, organization_id, action_id).value_or(std::nullopt);
    if (!owner)
        return fail("Action not found or not in this organization");

    // The debtor comes from the stored row, so the audit row names the action's real debtor
    // whatever the input says.
    Action action = action_from_input(action_id, owner->debtor_id, input);
    // Runs after the look-up: an unknown action with a bad type is reported as not found.
    TRY(check_action_values(action));
    Json const data = data_or_empty(input.data);
    action.updated_at = now_rfc3339();
    // The reply carries the stored creation time; the update never changes it.
    action.created_at = owner->created_at.value_or(action.updated_at);
    std::string data_text = to_stored_json(data);

    auto values = stored_values(COLUMNS, action, data_text);
    {
        auto statement = TRY(db.prepare(UPDATE_ACTION_SQL));
        bind_update_values(statement, COLUMNS, values, action.updated_at);
        // A first step that yields a row means the UPDATE matched; no row ends the call with the
        // transaction uncommitted.
        if (!TRY(statement.step()))
            return fail("Action not found");
        // Steps through what is left so that the statement has finished before the event is
        // appended and the transaction commits.
        while (TRY(statement.step())) { }
    }

    // All six fields go out on every update, changed or not.
    std::vector<FieldChange> changes;
    // Uses the values bound to the UPDATE, so the event carries the texts that were stored,
    // defaults such as "PENDING" included.
    for (auto& [field, value] : field_values(COLUMNS, values, Fields::Updated))
        changes.push_back({ std::string(field), std::move(value) });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Action, action_id,
        encode_entity_update_payload(changes), UPDATED_FIELDS));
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
        // Returning here skips the commit, so false still means that nothing was written.
        if (TRY(statement.run()) == 0)
            return false;
    }

    // Stands in for the separate event and audit calls of the other writers. It takes the
    // transaction itself, so it has to come before the commit.
    TRY(record_soft_delete(transaction, organization_id, SyncEntityType::Action, action_id, AuditAction::DELETE_ACTION,
        owner->debtor_id, "Deleted action (soft delete)"));
    TRY(transaction.commit());
    return true;
}

}
