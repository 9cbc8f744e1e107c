// action_tables: the IPC tables of actions, alone and with their debtor.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/actions.h"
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

static_assert(input_names_content_columns<ActionInput, ACTION_COLUMNS>("debtor_id"));

constexpr auto record_table(std::type_identity<Action>) { return describe_columns<ACTION_COLUMNS>("Action"); }

constexpr auto record_table(std::type_identity<ActionWithDebtor>)
{
    return describe_columns<ACTION_WITH_DEBTOR_COLUMNS>("ActionWithDebtor");
}

}
