// actions: the agent's tasks on a debtor's case (type, status, assignee, due date, description),
// listed per debtor and for the whole organization, created, changed and soft-deleted.
//
// Every write is one transaction that changes the row, appends the action's change event and
// writes an audit row; a failure at any step leaves none of them. Every operation is confined to
// the organization through the debtor. Type and status must be of ACTION_TYPES and
// ACTION_STATUSES, checked before anything is written. Runs on the
// caller's thread on the borrowed connection. Errors are the database's display texts or the
// texts named below; change-log and audit failures come back unchanged.
#pragma once

#include "base/result.h"
#include "database/open.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The types and statuses every device takes in: a received creation with any other is refused,
// so the writers here refuse them too (with "Invalid type: ..." or "Invalid status: ...").
inline constexpr std::string_view ACTION_TYPES[] { "CALL", "EMAIL", "SMS", "VISIT", "LETTER", "TASK", "LEGAL" };
inline constexpr std::string_view ACTION_STATUSES[] { "PENDING", "IN_PROGRESS", "COMPLETED", "CANCELLED" };

// The statuses in use, in ACTION_STATUSES' order; follow-ups are the PENDING and IN_PROGRESS ones.
enum class ActionStatus {
    PENDING,  // the default when the input has none
    IN_PROGRESS,
    COMPLETED,
    CANCELLED,
};

// "PENDING", "IN_PROGRESS", ... as stored in actions.status.
std::string_view action_status_text(ActionStatus);

// The action as stored in `actions` and carried by sync, for Action and ActionWithDebtor alike.
// The deleted column has writers of its own.
template <typename Row>
inline constexpr RecordColumn<Row> ACTION_COLUMNS_OF[] {
    { "id", ColumnRole::Key, &Row::id },
    { "debtor_id", ColumnRole::Owner, &Row::debtor_id, "debtor_id", payload_tag::ACTION_DEBTOR_ID },
    { "type", ColumnRole::Field, &Row::type, "action_type", payload_tag::ACTION_TYPE },
    { "status", ColumnRole::Field, &Row::status, "status", payload_tag::ACTION_STATUS },
    { "assigned_to", ColumnRole::Field, &Row::assigned_to, "assigned_to", payload_tag::ACTION_ASSIGNED_TO,
        InPayload::Optional },
    // A date the engine kept as a number reads as its text.
    { "due_date", ColumnRole::Field, &Row::due_date, "due_date", payload_tag::ACTION_DUE_DATE, InPayload::Optional,
        ColumnRead::Lenient },
    { "description", ColumnRole::Field, &Row::description, "description", payload_tag::ACTION_DESCRIPTION,
        InPayload::Optional },
    // Always written; a payload without it stores the empty object.
    { "data", ColumnRole::Field, &Row::data, "data_json", payload_tag::ACTION_DATA_JSON, InPayload::Optional },
    { "created_at", ColumnRole::CreatedAt, &Row::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Row::updated_at },
};
inline constexpr auto& ACTION_COLUMNS = ACTION_COLUMNS_OF<Action>;
static_assert(columns_are_consistent<Action>(ACTION_COLUMNS));

// The organization's list reads the debtor's name (from debtors b) after the action's debtor_id.
inline constexpr RecordColumn<ActionWithDebtor> ACTION_DEBTOR_NAME_COLUMNS[] {
    joined("b.name", &ActionWithDebtor::debtor_name, "debtor_name"),
    joined("b.surname", &ActionWithDebtor::debtor_surname, "debtor_surname"),
};
inline constexpr auto ACTION_WITH_DEBTOR_COLUMNS
    = with_joined(ACTION_COLUMNS_OF<ActionWithDebtor>, "debtor_id", ACTION_DEBTOR_NAME_COLUMNS);
static_assert(columns_are_consistent<ActionWithDebtor>(ACTION_WITH_DEBTOR_COLUMNS));

// A received action's deleted flag is written, not left to the default.
inline constexpr std::string_view ACTION_RECEIVED_COLUMNS[] { "deleted" };
inline constexpr std::string_view ACTION_RECEIVED_VALUES[] { "false" };
// The received-record writes of record_columns.h for actions: an absent data is the empty
// object; a change may write debtor_id, a Field column or deleted.
inline constexpr SyncedRecord<Action> ACTION_SYNC { ACTION_COLUMNS, "actions", "action", "ACTION_CREATED",
    "missing required ACTION_CREATED field: ", ACTION_RECEIVED_COLUMNS, ACTION_RECEIVED_VALUES };

// The debtor's actions that are not soft-deleted, newest first; empty for an unknown,
// soft-deleted or other organization's debtor.
[[nodiscard]] Result<std::vector<Action>> get_actions(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

// Every live action of the organization's live debtors, with the debtor's name: those with a due
// date first, earliest first, then those without; newest-created first among equals.
[[nodiscard]] Result<std::vector<ActionWithDebtor>> get_all_actions(Connection&, std::string const& organization_id);

// Error: "Debtor not found or not in this organization" (unknown, other organization, soft-deleted).
[[nodiscard]] Result<Action> insert_action(Connection&, std::string const& organization_id, ActionInput const&);

// Replaces type, status ("PENDING" when absent), assignee, due date, description and data; the
// input's debtor_id is ignored. Soft-deleted actions are changed too (and stay deleted).
// Errors: "Action not found or not in this organization", "Action not found".
[[nodiscard]] Result<Action> update_action(
    Connection&, std::string const& organization_id, std::string const& action_id, ActionInput const&);

// Soft-deletes the action. False (nothing written) when no live action of the organization has this id.
[[nodiscard]] Result<bool> delete_action(Connection&, std::string const& organization_id, std::string const& action_id);

}
