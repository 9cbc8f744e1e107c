// debtor_tables: the IPC tables of debtors (argument and reply), a debtor's photo and the debt
// totals of the Debtors list.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/debtors.h"
#include "records/records.h"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<DebtorInput>) { return describe_input<DEBTOR_COLUMNS>("DebtorInput"); }

static_assert(input_names_content_columns<DebtorInput, DEBTOR_COLUMNS>());

constexpr auto record_table(std::type_identity<Debtor>) { return describe_columns<DEBTOR_COLUMNS>("Debtor"); }

constexpr auto record_table(std::type_identity<DebtorPhoto>)
{
    return describe_record("DebtorPhoto", field("bytes", &DebtorPhoto::bytes), field("mime", &DebtorPhoto::mime));
}

constexpr auto record_table(std::type_identity<DebtTotal>)
{
    return describe_record("DebtTotal", field("debtor_id", &DebtTotal::debtor_id),
        field("currency", &DebtTotal::currency), field("total_amount", &DebtTotal::total_amount));
}

}
