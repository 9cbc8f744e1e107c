// free_message: a message the agent wrote in the send form, sent to a debtor through one
// delivery connector and logged as an outbound communication. Only the opt-out guard applies:
// no reservation, attempt, contact limit, expiry, fact check or disclosure (the page appends the
// disclosure itself).
//
// Runs on the caller's thread on the borrowed connection, held across the provider call.
#pragma once

#include "base/result.h"
#include "connectors/connector.h"
#include "connectors/registry.h"
#include "database/open.h"

#include <optional>
#include <string>

namespace tarnu {

struct FreeMessage {
    std::string connector_code;
    std::string debtor_id;
    std::string to;                      // passed to the provider unchanged
    std::string body;                    // passed unchanged
    std::optional<std::string> subject;  // absent stays absent
};

// The provider's result as it came. Errors: the guard's sentence, "Connector {code} is not enabled
// on this device", "Connector configuration has no 'from' field", "No adapter registered for
// {code}", the connector error as "{Kind}: {message}", or the connector record's text. A message
// the provider accepted is answered with its result even when logging the communication fails
// (that failure goes to standard error), so the agent is never led to send it twice.
[[nodiscard]] Result<ConnectorSendResult> send_free_message(Connection&, std::string const& organization_id,
    std::string const& user_id, FreeMessage const&, ConnectorRegistry const& registry = connector_registry());

}
