// delivery_fixture: a real database with a debtor, an accepted recommendation made through the
// copilot's own store and enabled delivery connectors, for the send-safety and pipeline tests.
#pragma once

#include "base/coding.h"
#include "connector_rows.h"
#include "copilot/recommendation_store.h"
#include "db_fixture.h"
#include "delivery/send_safety.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <stdexcept>
#include <string>

namespace tarnu::test {

// The contact limit case of the pipeline tests writes this value out in its SQL, so the two must
// change together.
inline constexpr char const* ORG = "org-1";
inline constexpr char const* USER = "user-1";

class DeliveryFixture : public ::testing::Test {
protected:
    // The order matters: accepted_recommendation reads both `created` and `debtor`. A derived
    // fixture calls this first and then replaces the rows it needs with other settings.
    void SetUp() override
    {
        created = *parse_rfc3339("2024-06-01T12:00:00Z");
        debtor = database.seed_debtor(ORG);
        for (auto const* code : { "resend-email", "twilio-sms", "mocean-sms", "custom-voice", "custom-other" })
            enable_connector(code);
        recommendation = accepted_recommendation();
    }

    // Replaces the connector's row, so a second call for the same code leaves one row with the new
    // values. With `enabled` false the row exists but is switched off.
    void enable_connector(std::string code, std::string configuration = R"({"from":"desk@tarnu.example"})",
        std::string credential = "{}", bool enabled = true)
    {
        SeedConnector row;
        row.connector_code = std::move(code);
        row.configuration = std::move(configuration);
        row.credential = std::move(credential);
        row.enabled = enabled;
        // Reads the code from `row` because the parameter has already been moved from.
        database.exec("DELETE FROM local_connectors WHERE connector_code = '" + row.connector_code + "'");
        seed_connector(database.db(), row);
    }

    // A new recommendation for the debtor (retiring its older open ones), accepted at `created`.
    std::string accepted_recommendation(std::string const& for_debtor = {})
    {
        // Failures below throw because a fatal gtest assertion cannot be used in a function that
        // returns a value; gtest reports the exception as a failed test.
        StrategyDraft draft;
        draft.draft_subject = "About your account";
        draft.draft_body = "Please get in touch.";
        auto record = create_recommendation(
            database.db(), ORG, for_debtor.empty() ? debtor : for_debtor, "gemini-ai", USER, draft, created);
        if (!record)
            throw std::runtime_error(store_error_debug(record.error()));
        if (auto accepted = accept_recommendation(database.db(), ORG, record->id, created); !accepted)
            throw std::runtime_error(store_error_debug(accepted.error()));
        // The `recommendation` member is left alone, so a caller that wants the other helpers to
        // use the new id must assign it.
        return record->id;
    }

    // Reads `recommendation` and `debtor` at the time of the call, so a snapshot follows a
    // reassigned member.
    SendAttemptSnapshot snapshot_for(
        std::string const& connector_code = "resend-email", std::string const& channel = "email")
    {
        return SendAttemptSnapshot { "ann@example.com", "About your account", "desk@tarnu.example",
            "Please get in touch.\nD.", connector_code, channel, recommendation, debtor, format_rfc3339(created) };
    }

    // A default `at` stands for one hour after `created`, which is 13:00. A given snapshot is
    // encoded as it is while the other arguments still come from the members and `connector_code`,
    // so a test can make the two disagree.
    SafetyResult<SendAttempt> reserve(std::string const& connector_code = "resend-email", UtcTime at = {},
        std::optional<SendAttemptSnapshot> snapshot = std::nullopt)
    {
        // The channel follows from the connector code, and a code without a channel falls back to
        // email.
        auto text = encode_send_attempt_snapshot(snapshot.value_or(snapshot_for(connector_code,
            std::string(channel_key(channel_for_connector(connector_code).value_or(ContactChannel::Email))))));
        return reserve_send_attempt(database.db(), ORG, debtor, recommendation, connector_code, as_bytes(text.value()),
            at == UtcTime {} ? created + std::chrono::hours(1) : at);
    }

    // For tests that need a reservation as their starting point: a refusal throws instead of being
    // returned.
    std::string reserved(std::string const& connector_code = "resend-email")
    {
        auto attempt = reserve(connector_code);
        if (!attempt)
            throw std::runtime_error(send_safety_error_debug(attempt.error()));
        return attempt->id;
    }

    std::string text(std::string const& sql) { return database.query_text(sql); }
    std::string recommendation_status()
    {
        return text("SELECT status FROM recommendations WHERE id = '" + recommendation + "'");
    }
    std::string attempt_state(std::string const& id)
    {
        return text("SELECT state FROM send_attempts WHERE id = '" + id + "'");
    }
    // Follows the attempt to its reservation. 'open' is not a stored value: it stands for a
    // release reason that is still NULL.
    std::string reservation_of(std::string const& attempt_id)
    {
        return text("SELECT coalesce(release_reason, 'open') FROM send_reservations WHERE id = "
                    "(SELECT reservation_id FROM send_attempts WHERE id = '"
            + attempt_id + "')");
    }

    TestDatabase database;
    UtcTime created;
    std::string debtor;
    // The id used by snapshot_for, reserve and recommendation_status.
    std::string recommendation;
};

// Turns a result into one comparable string and drops the value, so a failed assertion can print
// the error.
template <typename T> std::string outcome_text(SafetyResult<T> const& result)
{
    return result ? std::string("ok") : send_safety_error_debug(result.error());
}

}
