// local_record: the device's connector rows (table local_connectors), written only when received
// connector events are applied; read here for the page's list and to build one adapter.
//
// Both reads run one statement on the caller's connection (inside its transaction when one is
// open) and open none of their own. Errors are the database layer's display texts or the text
// named below. The credential is read only by load_enabled_connector and never appears in an
// error text.
#pragma once

#include "base/result.h"
#include "connectors/connector.h"
#include "database/open.h"

#include <optional>
#include <string>
#include <vector>

namespace tarnu {

// One enabled connector as listed to the page (the reply record of list_local_connectors); the
// credential is never part of it.
struct LocalConnector {
    std::string connector_code;
    std::string tier;              // "TIER1" or "TIER2", listed, never interpreted
    std::string status;            // "ENABLED"
    std::string configuration;     // the stored JSON text, unparsed (replied as a string)
    std::string source_device_id;  // the device of the latest connector event
    std::string updated_at;
};

// The organization's rows with status "ENABLED", by connector code ascending (byte order).
// The first row that cannot be read fails the whole list.
[[nodiscard]] Result<std::vector<LocalConnector>> list_local_connectors(
    Connection&, std::string const& organization_id);

// The settings of one enabled connector (exact code), or nullopt when it is not enabled on this
// device. A credential stored as anything but a blob fails with the column-type text; a
// configuration that is not one JSON value fails with
// "Stored connector configuration is not valid JSON: {parser's message}".
[[nodiscard]] Result<std::optional<ConnectorSettings>> load_enabled_connector(
    Connection&, std::string const& organization_id, std::string const& connector_code);

// "Connector {code} is not enabled on this device"
std::string connector_not_enabled_text(std::string_view code);

}
