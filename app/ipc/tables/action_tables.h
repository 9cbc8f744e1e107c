// action_tables: the IPC tables of actions, alone and with their debtor.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/records.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<ActionInput>)
{
    return describe_record("ActionInput", field("debtor_id", &ActionInput::debtor_id),
        field("type", &ActionInput::type), field("status", &ActionInput::status),
        field("assigned_to", &ActionInput::assigned_to), field("due_date", &ActionInput::due_date),
        field("description", &ActionInput::description), field("data", &ActionInput::data));
}

constexpr auto record_table(std::type_identity<Action>)
{
    return describe_record("Action", field("id", &Action::id), field("debtor_id", &Action::debtor_id),
        field("type", &Action::type), field("status", &Action::status), field("assigned_to", &Action::assigned_to),
        field("due_date", &Action::due_date), field("description", &Action::description), field("data", &Action::data),
        field("created_at", &Action::created_at), field("updated_at", &Action::updated_at));
}

constexpr auto record_table(std::type_identity<ActionWithDebtor>)
{
    return describe_record("ActionWithDebtor", field("id", &ActionWithDebtor::id),
        field("debtor_id", &ActionWithDebtor::debtor_id), field("debtor_name", &ActionWithDebtor::debtor_name),
        field("debtor_surname", &ActionWithDebtor::debtor_surname), field("type", &ActionWithDebtor::type),
        field("status", &ActionWithDebtor::status), field("assigned_to", &ActionWithDebtor::assigned_to),
        field("due_date", &ActionWithDebtor::due_date), field("description", &ActionWithDebtor::description),
        field("data", &ActionWithDebtor::data), field("created_at", &ActionWithDebtor::created_at),
        field("updated_at", &ActionWithDebtor::updated_at));
}

}
