// debt_tables: the IPC tables of debts.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/debts.h"
#include "records/records.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<DebtInput>)
{
    return describe_record("DebtInput", field("debtor_id", &DebtInput::debtor_id), field("amount", &DebtInput::amount),
        field("currency", &DebtInput::currency), field("status", &DebtInput::status),
        field("due_date", &DebtInput::due_date), field("description", &DebtInput::description),
        field("data", &DebtInput::data));
}

static_assert(input_names_content_columns<DebtInput, DEBT_COLUMNS>("debtor_id"));

constexpr auto record_table(std::type_identity<Debt>) { return describe_columns<DEBT_COLUMNS>("Debt"); }

}
