// debt_commands: the debts of the organization's debtors: get_debts, insert_debt, update_debt,
// delete_debt. The debt writes also rewrite the debts mirror in the debtor's data.
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/debt_tables.h"
#include "records/debts.h"

#include <string>

namespace tarnu {

// The lambdas only forward, so the rewrite of the mirror happens inside insert_debt, update_debt
// and delete_debt; a new command that writes debts has to go through them or the mirror falls
// behind.
void register_debt_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("get_debts",
        org_connection_command(args(text("debtorId")), [](Connection& db, Org organization_id, Text debtor_id) {
            return get_debts(db, organization_id, debtor_id);
        }));
    dispatcher.add("insert_debt",
        org_connection_command(
            args(record<DebtInput>("input")), [](Connection& db, Org organization_id, DebtInput const& input) {
                return insert_debt(db, organization_id, input);
            }));
    // args() lists the id first and the record second, matching the lambda; both must be changed
    // together.
    dispatcher.add("update_debt",
        org_connection_command(args(text("id"), record<DebtInput>("input")),
            [](Connection& db, Org organization_id, Text id, DebtInput const& input) {
                return update_debt(db, organization_id, id, input);
            }));
    // Only the debt's id is sent, so delete_debt itself has to find the debtor whose mirror
    // changes.
    dispatcher.add("delete_debt",
        org_connection_command(args(text("id")),
            [](Connection& db, Org organization_id, Text id) { return delete_debt(db, organization_id, id); }));
}

}
