// relation_tables: the IPC tables of relations between debtors and of the roles they may take.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/records.h"
#include "records/relations.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<DebtorRelationInput>)
{
    return describe_record("DebtorRelationInput", field("debtor_id", &DebtorRelationInput::debtor_id),
        field("related_debtor_id", &DebtorRelationInput::related_debtor_id),
        field("relation_type", &DebtorRelationInput::relation_type));
}

constexpr auto record_table(std::type_identity<DebtorRelation>)
{
    return describe_columns<RELATION_WITH_PERSON_COLUMNS>("DebtorRelation");
}

constexpr auto record_table(std::type_identity<RelationRole>)
{
    return describe_record("RelationRole", field("debtor_id", &RelationRole::debtor_id),
        field("relation_type", &RelationRole::relation_type));
}

}
