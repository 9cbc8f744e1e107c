// recommendation_view: a stored recommendation as the page sees it, and the two look-ups that
// give the recommendation list its delivery state (an unsettled attempt to confirm, the
// connector of the latest confirmed send).
//
// Called by the copilot commands while they hold the `connection` slot; pure apart from the
// look-ups' reads.
#pragma once

#include "app/ipc/tables/copilot_tables.h"
#include "base/result.h"
#include "copilot/recommendation_store.h"
#include "database/open.h"

#include <optional>
#include <string>

namespace tarnu {

// Never fails. The caller gives the two delivery fields (none for a fresh recommendation).
RecommendationView to_recommendation_view(RecommendationRecord const&, std::optional<std::string> uncertain_attempt_id,
    std::optional<std::string> delivery_connector_code);

// The id of the recommendation's attempt in state UNCERTAIN; the database's error, or its no-row
// error when there is none.
[[nodiscard]] Result<std::string> find_uncertain_attempt_id(
    Connection&, std::string const& organization_id, std::string const& recommendation_id);
// The connector of the recommendation's CONFIRMED_SUCCESS attempt finalized last; errors as above.
[[nodiscard]] Result<std::string> find_delivery_connector_code(
    Connection&, std::string const& organization_id, std::string const& recommendation_id);

}
