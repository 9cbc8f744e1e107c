// action_commands: the actions (tasks with due dates) of the organization's debtors:
// get_actions, get_all_actions, insert_action, update_action, delete_action.
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/action_tables.h"
#include "records/actions.h"

#include <string>

namespace tarnu {

// Each entry ties a command name to its argument list and a lambda that forwards to the records
// function. The lambda's parameters after the connection and the organization id must follow the
// order of the list in args().
void register_action_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("get_actions",
        org_connection_command(args(text("debtorId")), [](Connection& db, Org organization_id, Text debtor_id) {
            return get_actions(db, organization_id, debtor_id);
        }));
    // With an empty argument list the organization id alone bounds the result.
    dispatcher.add("get_all_actions", org_connection_command(args(), [](Connection& db, Org organization_id) {
        return get_all_actions(db, organization_id);
    }));
    dispatcher.add("insert_action",
        org_connection_command(
            args(record<ActionInput>("input")), [](Connection& db, Org organization_id, ActionInput const& input) {
                return insert_action(db, organization_id, input);
            }));
    // The id travels beside the record, not in it, so insert and update can share ActionInput.
    dispatcher.add("update_action",
        org_connection_command(args(text("id"), record<ActionInput>("input")),
            [](Connection& db, Org organization_id, Text id, ActionInput const& input) {
                return update_action(db, organization_id, id, input);
            }));
    // The organization id goes along with the id, so the delete can be confined to the signed-in
    // organization.
    dispatcher.add("delete_action",
        org_connection_command(args(text("id")),
            [](Connection& db, Org organization_id, Text id) { return delete_action(db, organization_id, id); }));
}

}
