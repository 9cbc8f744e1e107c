// communication_tables: the IPC tables of communications.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/communications.h"
#include "records/records.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<CommunicationInput>)
{
    return describe_record("CommunicationInput", field("debtor_id", &CommunicationInput::debtor_id),
        field("type", &CommunicationInput::type), field("direction", &CommunicationInput::direction),
        field("content", &CommunicationInput::content), field("duration", &CommunicationInput::duration),
        field("data", &CommunicationInput::data));
}

// The columns a communication keeps of its provider send are not read back, and not replied.
constexpr auto record_table(std::type_identity<Communication>)
{
    return describe_columns<COMMUNICATION_COLUMNS>("Communication");
}

}
