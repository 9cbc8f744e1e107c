// relation_commands: the guarantor and pledger links of the signed-in organization:
// get_debtor_relations, insert_debtor_relation, delete_debtor_relation (which may remove the
// related person it leaves orphaned, with that person's files).
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/relation_tables.h"
#include "records/relations.h"

#include <string>

namespace tarnu {

void register_relation_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("get_debtor_relations",
        org_connection_command(args(text("debtorId")), [](Connection& db, Org organization_id, Text debtor_id) {
            return get_debtor_relations(db, organization_id, debtor_id);
        }));
    dispatcher.add("insert_debtor_relation",
        org_connection_command(args(record<DebtorRelationInput>("input")),
            [](Connection& db, Org organization_id, DebtorRelationInput& input) {
                return insert_debtor_relation(db, organization_id, std::move(input));
            }));
    dispatcher.add("delete_debtor_relation",
        org_connection_command(args(text("id")), [](CommandCall& call, Connection& db, Org organization_id, Text id) {
            return delete_debtor_relation(db, call.storage(), organization_id, id);
        }));
}

}
