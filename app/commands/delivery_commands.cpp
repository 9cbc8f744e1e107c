// delivery_commands: send_connector_message, the free message from the send form: the opt-out
// guard, one provider call through the connector's adapter, and an outbound communication for a
// delivered message. The connection is held across the provider call.
#include "app/ipc/command_templates.h"
#include "app/ipc/record_tables.h"
#include "delivery/free_message.h"

#include <string>

namespace tarnu {

void register_delivery_commands(Dispatcher& dispatcher)
{
    using Text = std::string const&;

    // Both settings are read before the slot is locked.
    dispatcher.add("send_connector_message",
        org_user_connection_command(
            args(text("connectorCode"), text("debtorId"), text("to"), text("body"), optional_text("subject")),
            [](Connection& db, Text organization_id, Text user_id, Text connector_code, Text debtor_id, Text to, Text body,
                std::optional<std::string> const& subject) {
                return send_free_message(db, organization_id, user_id, FreeMessage { connector_code, debtor_id, to, body, subject });
            }));
}

}
