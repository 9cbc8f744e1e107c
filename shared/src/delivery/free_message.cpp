/*
 * Sends one agent-written message and records it as a communication if the provider accepted it.
 * The opt-out guard runs first, then the connector's settings are loaded, checked for a sender and
 * handed to the registry's factory, whose adapter makes the single provider call. Every refusal
 * before that call returns an error with nothing sent.
 */
#include "delivery/free_message.h"

#include "connectors/local_record.h"
#include "delivery/compliance.h"
#include "delivery/send_safety.h"
#include "records/communications.h"

#include <cstdio>

namespace tarnu {

Result<ConnectorSendResult> send_free_message(Connection& db, std::string const& organization_id,
    std::string const& user_id, FreeMessage const& message, ConnectorRegistry const& registry)
{
    if (auto block = compliance_guard_check(db, organization_id, message.debtor_id, message.connector_code))
        return fail(block_reason_message(*block));

    auto settings = TRY(load_enabled_connector(db, organization_id, message.connector_code));
    if (!settings)
        return fail(connector_not_enabled_text(message.connector_code));
    auto const& configuration = settings->configuration;
    auto from = configuration.is_object() ? configuration.find("from") : configuration.end();
    if (!configuration.is_object() || from == configuration.end() || !from->is_string())
        return fail("Connector configuration has no 'from' field");
    // Copied out here because configuration refers into settings, which is moved into the factory
    // below; reading the sender after that move would be too late.
    auto sender = from->get<std::string>();

    auto const* factory = registry.find(message.connector_code);
    if (!factory)
        return fail(no_adapter_text(message.connector_code));
    auto adapter = (*factory)(std::move(*settings));
    if (!adapter)
        return fail(connector_error_display(adapter.error()));

    auto sent = (*adapter)->send(OutboundMessage { message.to, message.body, sender, message.subject });
    // An error means the call itself failed. A provider that answers with success false is not an
    // error: its result goes back to the caller as it came, and no communication is logged.
    if (!sent)
        return fail(connector_error_display(sent.error()));
    if (sent->success) {
        CommunicationInput input;
        input.debtor_id = message.debtor_id;
        input.type = std::string(communication_type_for_connector(message.connector_code));
        input.direction = std::string(communication_direction_text(CommunicationDirection::OUTBOUND));
        input.content = message.body;
        // The message is out: failing the reply now would invite the agent to send it again.
        if (auto logged = insert_communication(db, organization_id, input, user_id); !logged)
            std::fprintf(stderr, "send_connector_message: delivered but not logged: %s\n", logged.error().c_str());
    }
    return std::move(*sent);
}

}
