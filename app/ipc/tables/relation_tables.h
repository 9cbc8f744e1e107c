// relation_tables: the IPC tables of relations between debtors and of the roles they may take.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/records.h"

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
    return describe_record("DebtorRelation", field("id", &DebtorRelation::id),
        field("organization_id", &DebtorRelation::organization_id), field("debtor_id", &DebtorRelation::debtor_id),
        field("related_debtor_id", &DebtorRelation::related_debtor_id),
        field("relation_type", &DebtorRelation::relation_type), field("created_at", &DebtorRelation::created_at),
        field("related_name", &DebtorRelation::related_name),
        field("related_surname", &DebtorRelation::related_surname),
        field("related_email", &DebtorRelation::related_email), field("related_phone", &DebtorRelation::related_phone),
        field("related_role", &DebtorRelation::related_role));
}

constexpr auto record_table(std::type_identity<RelationRole>)
{
    return describe_record("RelationRole", field("debtor_id", &RelationRole::debtor_id),
        field("relation_type", &RelationRole::relation_type));
}

}
