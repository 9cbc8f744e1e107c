// connector_rows: writes local_connectors rows the way applying a received CONNECTOR_ENABLED or
// CONNECTOR_DISABLED event does (new id, event time as created_at and updated_at, the event's
// winner triple; a disabled row has an empty credential, tier and configuration).
#pragma once

#include "database/open.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnu::test {

struct SeedConnector {
    std::string organization_id { "org-1" };
    std::string connector_code;
    std::string tier { "TIER1" };
    bool enabled { true };
    std::string credential {};  // the credential JSON text, stored as a blob
    std::string configuration { "{}" };
    std::string source_device_id { "00112233445566778899aabbccddeeff" };
    std::string event_time { "2030-01-02T03:04:05+00:00" };
    bool credential_as_text { false };  // a malformed row: the credential stored as TEXT
};

// Inserts the row; throws std::runtime_error on a database failure.
void seed_connector(Connection&, SeedConnector const&);

}
