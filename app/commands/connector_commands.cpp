// connector_commands: the provider connectors enabled on this device: list_local_connectors
// (without credentials) and test_connector_connection (one provider check with the stored
// settings). Errors of the connectors are replied in their display form; credentials never
// reach a reply.
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/connector_tables.h"
#include "connectors/local_record.h"
#include "connectors/registry.h"

#include <string>
#include <vector>

namespace tarnu {

void register_connector_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("list_local_connectors",
        org_connection_command(args(), [](Connection& db, Org organization_id) -> Result<std::vector<LocalConnector>> {
            return list_local_connectors(db, organization_id);
        }));

    // The provider is reached with the connection held: every other command waits for it.
    dispatcher.add("test_connector_connection",
        org_connection_command(
            args(text("connectorCode")), [](Connection& db, Org organization_id, Text code) -> Result<void> {
                auto settings = TRY(load_enabled_connector(db, organization_id, code));
                if (!settings)
                    return fail(connector_not_enabled_text(code));
                auto registry = connector_registry();
                auto const* factory = registry.find(code);
                if (!factory)
                    return fail(no_adapter_text(code));
                auto adapter = (*factory)(std::move(*settings));
                if (!adapter)
                    return fail(connector_error_display(adapter.error()));
                auto tested = (*adapter)->test_connection();
                if (!tested)
                    return fail(connector_error_display(tested.error()));
                return {};
            }));
}

}
