// connector_tables: the IPC tables of the device's provider records and of what a provider
// answers for a sent message.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "connectors/connector.h"     // ConnectorSendResult
#include "connectors/local_record.h"  // LocalConnector

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<LocalConnector>)
{
    return describe_record("LocalConnector", field("connector_code", &LocalConnector::connector_code),
        field("tier", &LocalConnector::tier), field("status", &LocalConnector::status),
        field("configuration", &LocalConnector::configuration),
        field("source_device_id", &LocalConnector::source_device_id), field("updated_at", &LocalConnector::updated_at));
}

constexpr auto record_table(std::type_identity<ConnectorSendResult>)
{
    return describe_record("ConnectorSendResult", field("success", &ConnectorSendResult::success),
        field("provider_message_id", &ConnectorSendResult::provider_message_id),
        field("provider_status", &ConnectorSendResult::provider_status),
        field("provider_response", &ConnectorSendResult::provider_response));
}

}
