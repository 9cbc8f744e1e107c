/*
 * Sends an accepted recommendation in an order that leaves a record before anything goes out. The
 * checks run first and can refuse without leaving an attempt behind; then an attempt is reserved
 * with a snapshot of the message, the provider is called once, and the attempt is closed as
 * success, failure or uncertain. send_recommendation builds the adapter from the local connector
 * settings and hands over to run_send_pipeline, which does the rest.
 */
#include "delivery/send_pipeline.h"

#include "connectors/local_record.h"
#include "copilot/fact_validation.h"
#include "copilot/recommendation_store.h"
#include "delivery/compliance.h"
#include "delivery/send_safety.h"

#include <fmt/format.h>

#include <cstdio>
#include <span>

namespace tarnu {

namespace {

std::string lower_case_not_enabled(std::string_view code)
{
    return fmt::format("connector {} is not enabled on this device", code);
}

// The configuration's "from" text; a configuration that is not an object has none.
std::optional<std::string> sender_of(nlohmann::json const& configuration)
{
    if (!configuration.is_object())
        return std::nullopt;
    auto from = configuration.find("from");
    if (from == configuration.end() || !from->is_string())
        return std::nullopt;
    return from->get<std::string>();
}

// After a provider call whose outcome could not be recorded: the attempt must not stay
// IN_PROGRESS looking sendable, so it becomes uncertain in a transaction of its own.
void mark_uncertain_after_failed_outcome(
    Connection& db, std::string const& organization_id, std::string const& attempt_id, UtcTime now)
{
    // A failure to mark goes only to standard error, since the caller is already returning the
    // error that led here.
    if (auto marked = mark_attempt_uncertain(db, organization_id, attempt_id, now); !marked)
        std::fprintf(stderr, "send: attempt %s left in progress: %s\n", attempt_id.c_str(),
            send_safety_error_debug(marked.error()).c_str());
}

}

// Keeps both errors, the provider's and the recording's, beside the attempt id, so neither hides
// the other.
std::string outcome_unknown_text(
    std::string_view attempt_id, std::string_view provider_error, std::string_view recording_error)
{
    return fmt::format(
        "The outcome of this send is unknown; it will be offered for confirmation after the next unlock. "
        "(attempt {}; provider: {}; recording: {})",
        attempt_id, provider_error, recording_error);
}

Result<SendAttemptOutcome> send_recommendation(Connection& db, std::string const& organization_id,
    std::string const& user_id, SendRecommendationInput const& input, UtcTime now, ConnectorRegistry const& registry)
{
    auto settings = TRY(load_enabled_connector(db, organization_id, input.connector_code));
    if (!settings)
        return fail(lower_case_not_enabled(input.connector_code));
    auto const* factory = registry.find(input.connector_code);
    if (!factory)
        return fail(no_adapter_text(input.connector_code));
    // The settings are moved into the factory, so the pipeline can't reuse them and loads its own.
    auto adapter = (*factory)(std::move(*settings));
    if (!adapter)
        return fail(connector_error_debug(adapter.error()));
    return run_send_pipeline(db, organization_id, user_id, input, now, **adapter);
}

Result<SendAttemptOutcome> run_send_pipeline(Connection& db, std::string const& organization_id,
    std::string const& user_id, SendRecommendationInput const& input, UtcTime now, ConnectorAdapter& adapter)
{
    auto recommendation = get_recommendation(db, organization_id, input.recommendation_id);
    if (!recommendation)
        return fail(store_error_debug(recommendation.error()));
    // The debtor comes from the stored recommendation, not from the input, so the facts, the guard
    // and the contact limit are all judged against the debtor it was made for. This is a reference
    // into recommendation, which must stay unmoved to the end.
    auto const& debtor_id = recommendation->debtor_id;

    // The disclosure is added before the facts are screened, so the text that is checked is also
    // the text put in the snapshot and sent.
    auto disclosure = TRY(get_disclosure_text(db));
    auto final_body = append_disclosure(input.draft_body, disclosure);

    auto claims = validate_draft_facts(db, organization_id, debtor_id, input.subject.value_or(""), final_body, 0);
    if (!claims)
        return fail(fact_validation_error_debug(claims.error()));
    // The first claim of either kind, in the order the validator returned them, ends the send;
    // claims of other kinds pass.
    for (auto const& claim : *claims) {
        if (claim.verification_kind == VerificationKind::Mismatch)
            return fail("draft has unresolved mismatch: " + claim.matched_text);
        if (claim.verification_kind == VerificationKind::Unverifiable)
            return fail("draft has unverifiable claim: " + claim.matched_text);
    }

    // Asked after the fact screen, so a draft refused for its claims leaves no SEND_BLOCKED row.
    if (auto block = compliance_guard_check(db, organization_id, debtor_id, input.connector_code))
        return fail(block_reason_message(*block));
    auto channel = channel_for_connector(input.connector_code);
    if (!channel)
        return fail("unknown connector: " + input.connector_code);  // the guard has refused it already

    if (auto limit = check_contact_limit(db, organization_id, debtor_id, *channel, now); !limit)
        return fail(send_safety_error_debug(limit.error()));

    // Again: synchronization may have disabled the connector since the adapter was built.
    auto settings = TRY(load_enabled_connector(db, organization_id, input.connector_code));
    if (!settings)
        return fail(lower_case_not_enabled(input.connector_code));
    auto from = sender_of(settings->configuration);
    if (!from)
        return fail("Connector configuration has no 'from' field");

    // Filled by position, so the order must follow the struct's fields. It takes the same
    // recipient, subject, sender and final body as the outbound message below, so the record
    // agrees with what is sent.
    SendAttemptSnapshot snapshot { input.to, input.subject, *from, final_body, input.connector_code,
        std::string(channel_key(*channel)), input.recommendation_id, debtor_id, format_rfc3339(now) };
    auto snapshot_text = encode_send_attempt_snapshot(snapshot);
    if (!snapshot_text)
        return fail(send_safety_error_debug(snapshot_text.error()));
    // The span only borrows the bytes of snapshot_text, which must outlive the reservation call.
    auto snapshot_bytes
        = std::span(reinterpret_cast<std::uint8_t const*>(snapshot_text->data()), snapshot_text->size());

    // Reserved before the provider is called, so an interruption during the call still leaves an
    // attempt on record instead of a message nobody knows about.
    auto attempt = reserve_send_attempt(
        db, organization_id, debtor_id, input.recommendation_id, input.connector_code, snapshot_bytes, now);
    if (!attempt)
        return fail(send_safety_error_debug(attempt.error()));
    // From here on an IN_PROGRESS attempt exists: whatever happens, it is never sent again
    // without the agent's confirmation.

    OutboundMessage message { input.to, final_body, *from, input.subject };
    auto sent = adapter.send(message);

    // The attempt id is set at once, so each outcome returned below names its attempt, the
    // uncertain and failed ones included.
    SendAttemptOutcome outcome;
    outcome.attempt_id = attempt->id;
    if (!sent) {
        // The attempt stays IN_PROGRESS, which the next unlock's sweep marks uncertain; until then
        // the agent must not take the provider's error for a message that was not sent.
        if (auto marked = mark_attempt_uncertain(db, organization_id, attempt->id, now); !marked)
            return fail(outcome_unknown_text(
                attempt->id, connector_error_debug(sent.error()), send_safety_error_debug(marked.error())));
        // Returned as a value, not an error: the caller must look at uncertain and failure_reason,
        // because a successful Result here does not mean the message was delivered.
        outcome.uncertain = true;
        outcome.failure_reason = connector_error_debug(sent.error());
        return outcome;
    }
    // The provider has accepted the message, so an error from here on concerns only the recording.
    // InProgress is passed as the state the attempt has had since its reservation.
    if (sent->success) {
        auto communication_id
            = finalize_attempt_success(db, organization_id, attempt->id, user_id, now, AttemptState::InProgress);
        if (!communication_id) {
            mark_uncertain_after_failed_outcome(db, organization_id, attempt->id, now);
            return fail(send_safety_error_debug(communication_id.error()));
        }
        outcome.communication_id = std::move(*communication_id);
        return outcome;
    }
    // The provider answered that it did not send, so this attempt is closed as failed, not
    // uncertain. The outcome then has a failure_reason, no communication_id, and uncertain still
    // false.
    if (auto finalized = finalize_attempt_failure(db, organization_id, attempt->id, now, AttemptState::InProgress);
        !finalized) {
        mark_uncertain_after_failed_outcome(db, organization_id, attempt->id, now);
        return fail(send_safety_error_debug(finalized.error()));
    }
    outcome.failure_reason = std::string(PROVIDER_REPORTED_FAILURE);
    return outcome;
}

}
