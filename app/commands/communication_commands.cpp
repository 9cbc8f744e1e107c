// communication_commands: the communications logged for a debtor: get_communications,
// insert_communication (authored by the signed-in user), delete_communication.
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/communication_tables.h"
#include "records/communications.h"

#include <string>

namespace tarnu {

void register_communication_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("get_communications",
        org_connection_command(args(text("debtorId")), [](Connection& db, Org organization_id, Text debtor_id) {
            return get_communications(db, organization_id, debtor_id);
        }));
    // The author's user id is read while the connection is held, so a locked database is
    // reported before a missing user id.
    dispatcher.add("insert_communication",
        org_connection_command(args(record<CommunicationInput>("input")),
            [](CommandCall& call, Connection& db, Org organization_id,
                CommunicationInput const& input) -> Result<Communication> {
                auto user_id = TRY(call.user_id());
                return insert_communication(db, organization_id, input, user_id);
            }));
    dispatcher.add("delete_communication",
        org_connection_command(args(text("id")), [](Connection& db, Org organization_id, Text id) {
            return delete_communication(db, organization_id, id);
        }));
}

}
