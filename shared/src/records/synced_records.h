// synced_records: the records that sync carries (debtors, actions, communications), found by
// the entity type their change events name, for the sync engine's intake and apply steps.
#pragma once

#include "records/actions.h"
#include "records/communications.h"
#include "records/debtors.h"

#include <optional>
#include <string_view>
#include <type_traits>

namespace tarnu {

// `visit(synced)` with the SyncedRecord of that entity type ("debtor", "action",
// "communication"); nothing for any other type. Every call of visit returns the same type.
template <typename Visit>
auto visit_synced_record(std::string_view entity_type, Visit&& visit)
    -> std::optional<std::invoke_result_t<Visit&, SyncedRecord<Debtor> const&>>
{
    if (entity_type == DEBTOR_SYNC.entity_type)
        return visit(DEBTOR_SYNC);
    if (entity_type == ACTION_SYNC.entity_type)
        return visit(ACTION_SYNC);
    if (entity_type == COMMUNICATION_SYNC.entity_type)
        return visit(COMMUNICATION_SYNC);
    return std::nullopt;
}

}
