// communication_tables: the IPC tables of communications.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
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

constexpr auto record_table(std::type_identity<Communication>)
{
    return describe_record("Communication", field("id", &Communication::id),
        field("debtor_id", &Communication::debtor_id), field("type", &Communication::type),
        field("direction", &Communication::direction), field("content", &Communication::content),
        field("duration", &Communication::duration), field("created_by", &Communication::created_by),
        field("data", &Communication::data), field("created_at", &Communication::created_at));
}

}
