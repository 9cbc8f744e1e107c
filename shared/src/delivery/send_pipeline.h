// send_pipeline: the send of an accepted recommendation, as the agent finally edited it, through
// one delivery connector: connector ready, recommendation read, disclosure appended, facts
// screened, opt-out and contact limit asked, attempt reserved, the provider called once, the
// outcome recorded. Nothing is retried.
//
// Runs on the caller's thread on the borrowed connection, which the caller holds for the whole
// send (the provider call included); the caller must not hold a transaction open.
#pragma once

#include "base/result.h"
#include "base/timestamps.h"
#include "connectors/connector.h"
#include "connectors/registry.h"
#include "database/open.h"

#include <optional>
#include <string>

namespace tarnu {

struct SendRecommendationInput {
    std::string recommendation_id;
    std::string connector_code;
    std::string to;  // used unchanged
    std::optional<std::string> subject;
    std::string draft_body;  // the agent's final body; the stored draft is not sent
};

// Delivered: communication_id set. Provider reported failure: failure_reason "provider reported
// failure". Uncertain: uncertain true, failure_reason the connector error's debug form.
struct SendAttemptOutcome {
    std::optional<std::string> communication_id;
    std::string attempt_id;
    bool uncertain { false };
    std::optional<std::string> failure_reason;
};

inline constexpr std::string_view PROVIDER_REPORTED_FAILURE = "provider reported failure";
// The error of a send whose provider call failed when the attempt could not be marked uncertain
// either: "The outcome of this send is unknown; it will be offered for confirmation after the
// next unlock. (attempt {id}; provider: {provider error}; recording: {safety error})".
std::string outcome_unknown_text(
    std::string_view attempt_id, std::string_view provider_error, std::string_view recording_error);

// Loads the enabled connector ("connector {code} is not enabled on this device"), finds its
// factory in the registry ("No adapter registered for {code}"), builds the adapter (the connector
// error's debug form) and runs the pipeline with it.
[[nodiscard]] Result<SendAttemptOutcome> send_recommendation(Connection&, std::string const& organization_id,
    std::string const& user_id, SendRecommendationInput const&, UtcTime now,
    ConnectorRegistry const& registry = connector_registry());

// The pipeline from the recommendation read on, with an adapter already built. Refusals are error
// texts: store, fact-validator, send-safety and connector errors in their debug form, the guard's
// sentence, "draft has unresolved mismatch: {text}", "draft has unverifiable claim: {text}",
// "Connector configuration has no 'from' field". When the outcome cannot be recorded the attempt
// is marked uncertain in a transaction of its own, so it is never sent again unconfirmed.
[[nodiscard]] Result<SendAttemptOutcome> run_send_pipeline(Connection&, std::string const& organization_id,
    std::string const& user_id, SendRecommendationInput const&, UtcTime now, ConnectorAdapter&);

}
