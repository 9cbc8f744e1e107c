// actions: the agent's tasks on a debtor's case (type, status, assignee, due date, description),
// listed per debtor and for the whole organization, created, changed and soft-deleted.
//
// Every write is one transaction that changes the row, appends the action's change event and
// writes an audit row; a failure at any step leaves none of them. Every operation is confined to
// the organization through the debtor. Type and status texts are stored as given. Runs on the
// caller's thread on the borrowed connection. Errors are the database's display texts or the
// texts named below; change-log and audit failures come back unchanged.
#pragma once

#include "database/open.h"
#include "records/records.h"
#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The statuses in use; follow-ups are the PENDING and IN_PROGRESS ones.
// The store keeps any text it is given; these are the codes the application writes.
enum class ActionStatus {
    PENDING,  // the default when the input has none
    IN_PROGRESS,
    COMPLETED,
    CANCELLED,
};

// "PENDING", "IN_PROGRESS", ... as stored in actions.status.
std::string_view action_status_text(ActionStatus);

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
