/*
 * Drives an outgoing message from reservation to outcome against a test database, and reads the
 * rows back to see what was committed or rolled back. A reservation needs an accepted, unexpired
 * recommendation, an enabled connector, no opt-out and room under the contact limit; the attempt
 * it creates is then settled as delivered, failed or uncertain. Most checks compare text: "ok", or
 * the debug form of the error. The fixture's debtor and recommendation members are shared state,
 * so assigning a new recommendation redirects the later reserve() and recommendation_status()
 * calls. Order matters in the outcome tests: the agent's confirmations take an attempt that has
 * first been marked uncertain.
 */
#include "delivery/send_safety.h"

#include "../copilot/copilot_seed.h"
#include "database/audit.h"
#include "delivery_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using namespace test;
using namespace send_safety_error;

// Pins the exact error text, which the later tests rely on when they compare outcomes. A variant
// without data prints as its bare name; the others print their data in parentheses or as named
// fields in braces. Quotes, backslashes, newlines and tabs inside a string are escaped, so the
// attempt id a"1 comes out with a backslash before its quote.
TEST(SendSafetyErrors, each_variant_has_its_debug_form)
{
    struct Case {
        SendSafetyError error;
        // A view is enough here because the expected texts are string literals, which live as long
        // as the program.
        std::string_view expected;
    };
    Case const cases[] = {
        { ContactLimitExceeded { 3, 24, 3 }, "ContactLimitExceeded { limit: 3, window_hours: 24, current: 3 }" },
        { RecommendationNotAccepted {}, "RecommendationNotAccepted" },
        { RecommendationExpired {}, "RecommendationExpired" },
        { RecommendationSuperseded { "r-2" }, "RecommendationSuperseded(\"r-2\")" },
        { OptOut { ContactChannel::Sms }, "OptOut { channel: Sms }" },
        { OptOut { ContactChannel::Email }, "OptOut { channel: Email }" },
        { ConnectorNotEnabled {}, "ConnectorNotEnabled" },
        { AttemptNotConfirmable {}, "AttemptNotConfirmable" },
        { AttemptNotFound {}, "AttemptNotFound" },
        { SnapshotMissing {}, "SnapshotMissing" },
        { SnapshotInvalid {}, "SnapshotInvalid" },
        { InconsistentFinalizedState { "a\"1" }, "InconsistentFinalizedState { attempt_id: \"a\\\"1\" }" },
        { DbError { "line\nbreak\t\\" }, "DbError(\"line\\nbreak\\t\\\\\")" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(send_safety_error_debug(c.error), c.expected);
}

// The encoder writes no spaces, keeps a fixed key order and spells an absent subject as null
// instead of leaving the key out. Decoding that text must give back an equal snapshot, both
// without a subject and with one.
TEST(SendAttemptSnapshots, the_text_is_compact_in_key_order_and_reads_back)
{
    SendAttemptSnapshot snapshot { "to@x", std::nullopt, "f", "b\n\"q\"", "resend-email", "email", "r", "d",
        "2024-01-01T00:00:00+00:00" };
    auto text = encode_send_attempt_snapshot(snapshot);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
        R"({"to":"to@x","subject":null,"from":"f","final_body":"b\n\"q\"","connector_code":"resend-email",)"
        R"("channel":"email","recommendation_id":"r","debtor_id":"d","created_at":"2024-01-01T00:00:00+00:00"})");
    EXPECT_EQ(decode_send_attempt_snapshot(as_bytes(*text)).value(), snapshot);
    snapshot.subject = "S";
    EXPECT_EQ(decode_send_attempt_snapshot(as_bytes(encode_send_attempt_snapshot(snapshot).value())).value(), snapshot);

    // The byte 0xFF cannot occur in valid UTF-8, so the body has no JSON form. Encoding has to
    // report SnapshotInvalid instead of producing text that could not be read back.
    snapshot.final_body = "\xFF";
    EXPECT_EQ(outcome_text(encode_send_attempt_snapshot(snapshot)), "SnapshotInvalid");
}

// Shows how strict the decoder is. The subject alone may be missing or null, both giving no
// subject, and whitespace may follow the closing brace. An unknown key, a repeated key, a missing
// "to", a value of the wrong type or trailing text is refused. An array is read by position and
// needs its nine elements; the one with eight fails.
TEST(SendAttemptSnapshots, only_the_exact_record_decodes)
{
    // The part shared by the object cases: the fields after "to" and "subject", without the
    // opening or closing brace, so that a case varies just the start and the end. Its created_at
    // is "t", and the cases that decode show that the decoder does not check it as a time.
    std::string const rest
        = R"("from":"f","final_body":"b","connector_code":"c","channel":"email","recommendation_id":"r","debtor_id":"d","created_at":"t")";
    struct Case {
        std::string text;
        std::string expected;  // "ok:{subject}" or the error
    };
    Case const cases[] = {
        { R"({"to":"a","subject":"s",)" + rest + "}", "ok:s" },
        { R"({"to":"a",)" + rest + "}", "ok:none" },
        { R"({"to":"a","subject":null,)" + rest + "}  \n", "ok:none" },
        { R"(["a","s","f","b","c","email","r","d","t"])", "ok:s" },
        { R"(["a",null,"f","b","c","email","r","d","t"])", "ok:none" },
        { R"({"to":"a","extra":1,)" + rest + "}", "SnapshotInvalid" },
        { R"({"to":"a","to":"b",)" + rest + "}", "SnapshotInvalid" },
        { "{" + rest + "}", "SnapshotInvalid" },
        { R"({"to":5,)" + rest + "}", "SnapshotInvalid" },
        { R"({"to":"a","subject":5,)" + rest + "}", "SnapshotInvalid" },
        { R"({"to":"a",)" + rest + "} x", "SnapshotInvalid" },
        { R"(["a","s","f","b","c","email","r","d"])", "SnapshotInvalid" },
        { "", "SnapshotInvalid" },
        { "null", "SnapshotInvalid" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_send_attempt_snapshot(as_bytes(c.text));
        // An absent subject is shown as "none", so a missing key and an explicit null are expected
        // to give the same result.
        EXPECT_EQ(
            decoded ? "ok:" + decoded->subject.value_or("none") : send_safety_error_debug(decoded.error()), c.expected);
    }
}

// The type follows from the ending of the code, hyphen included: "x-voice" is a CALL although "x"
// is no particular provider, while a bare "sms" falls through to NOTE like a connector without a
// channel.
TEST(SendSafetyTypes, connector_codes_give_their_communication_type)
{
    EXPECT_EQ(communication_type_for_connector("resend-email"), "EMAIL");
    EXPECT_EQ(communication_type_for_connector("twilio-sms"), "SMS");
    EXPECT_EQ(communication_type_for_connector("x-voice"), "CALL");
    EXPECT_EQ(communication_type_for_connector("gemini-ai"), "NOTE");
    EXPECT_EQ(communication_type_for_connector("sms"), "NOTE");
}

// --- Expiry -------------------------------------------------------------------------------------

class Expiry : public DeliveryFixture { };

// The limit is inclusive: an age of exactly 72 hours can still be reserved, and one nanosecond
// more is refused. Expiry is the refusal that also writes: the recommendation must end as EXPIRED
// with decided_at set to the time of the call, so that update has to survive although no attempt
// is created.
TEST_F(Expiry, a_recommendation_expires_only_past_seventy_two_hours_or_when_its_facts_changed)
{
    struct Case {
        std::string name;
        // Held in nanoseconds so that the case just past the boundary, 72h + 1ns, is not rounded
        // back to 72 hours.
        std::chrono::nanoseconds age;
        bool log_communication_after;
        std::string expected;
        std::string status_after;
    };
    Case const cases[] = {
        { "fresh", 1h, false, "ok", "ACCEPTED" },
        { "exactly 72 hours", 72h, false, "ok", "ACCEPTED" },
        { "72 hours and a nanosecond", 72h + 1ns, false, "RecommendationExpired", "EXPIRED" },
        { "a week", 168h, false, "RecommendationExpired", "EXPIRED" },
        { "facts changed", 1h, true, "RecommendationExpired", "EXPIRED" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // An expired recommendation cannot be used again, so each case begins with a newly
        // accepted one.
        recommendation = accepted_recommendation();
        // Logged after the recommendation was made, so the facts it was based on no longer match.
        // The age in that case is one hour, which leaves the changed facts as the sole cause of
        // the expiry.
        if (c.log_communication_after)
            seed_communication(database, debtor, "NOTE", "INBOUND");
        // Attempts from earlier cases stay in the table, so a refused case is checked against the
        // count taken just before it and not against zero.
        auto attempts = database.count_rows("send_attempts");
        auto now = created + c.age;
        auto attempt = reserve("resend-email", now);
        EXPECT_EQ(outcome_text(attempt), c.expected);
        EXPECT_EQ(recommendation_status(), c.status_after);
        if (c.status_after == "EXPIRED") {
            EXPECT_EQ(text("SELECT decided_at FROM recommendations WHERE id = '" + recommendation + "'"),
                format_rfc3339(now));
            EXPECT_EQ(database.count_rows("send_attempts"), attempts);
        }
        if (attempt) {
            // Settle it so the next case's recommendation starts clean.
            ASSERT_TRUE(finalize_attempt_failure(database.db(), ORG, attempt->id, now, AttemptState::InProgress));
        }
    }
}

// Covers the refusals that come from the recommendation's own row. A superseded one names its
// successor, which lets the caller point to the newer recommendation. The others give a plain
// RecommendationNotAccepted, and none of these refusals may leave a reservation behind.
TEST_F(Expiry, recommendations_that_are_not_accepted_are_refused_with_their_reason)
{
    auto older = recommendation;
    auto newer = accepted_recommendation();  // older is now REJECTED, superseded by newer
    recommendation = older;
    EXPECT_EQ(outcome_text(reserve()), "RecommendationSuperseded(\"" + newer + "\")");
    EXPECT_EQ(recommendation_status(), "REJECTED");

    recommendation = newer;
    // The status changes but the creation time stays, so the two calls below differ just in age.
    // At 1 hour the status is the reason given; at 73 hours, past the 72 hour limit, the age is
    // reported instead.
    database.exec("UPDATE recommendations SET status = 'EXPIRED' WHERE id = '" + newer + "'");
    EXPECT_EQ(outcome_text(reserve("resend-email", created + 1h)), "RecommendationNotAccepted") << "expired but fresh";
    EXPECT_EQ(outcome_text(reserve("resend-email", created + 73h)), "RecommendationExpired") << "expired and old";

    // A refusal because of the status must leave that status as it was, unlike an expiry, which
    // rewrites it to EXPIRED.
    for (auto const* status : { "PENDING", "REJECTED", "SENT", "SEND_UNCERTAIN" }) {
        SCOPED_TRACE(status);
        database.exec(std::string("UPDATE recommendations SET status = '") + status + "' WHERE id = '" + newer + "'");
        EXPECT_EQ(outcome_text(reserve()), "RecommendationNotAccepted");
        EXPECT_EQ(recommendation_status(), status);
    }

    // An unknown id is answered like an unaccepted recommendation and not as a database error.
    recommendation = "no-such-recommendation";
    EXPECT_EQ(outcome_text(reserve()), "RecommendationNotAccepted");
    EXPECT_EQ(database.count_rows("send_reservations"), 0);
}

TEST_F(Expiry, an_unreadable_row_or_a_vanished_debtor_is_a_database_error_that_changes_nothing)
{
    // Without a readable creation time the age cannot be worked out. The reservation stops with an
    // error instead of treating the row as fresh or as expired.
    database.exec("UPDATE recommendations SET created_at = 'yesterday' WHERE id = '" + recommendation + "'");
    EXPECT_EQ(outcome_text(reserve()), "DbError(\"recommendation created_at unparseable\")");

    recommendation = accepted_recommendation();
    // The row stays in the table and is just flagged, with 'true' stored as text. The lookup then
    // reports NotFound, and the recommendation must stay ACCEPTED: failing to read the facts does
    // not count as the facts having changed.
    database.exec("UPDATE debtors SET deleted = 'true' WHERE id = '" + debtor + "'");
    EXPECT_EQ(outcome_text(reserve()), "DbError(\"NotFound\")");
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
    EXPECT_EQ(database.count_rows("send_reservations"), 0);
}

// --- Contact limits -------------------------------------------------------------------------------

class ContactLimit : public DeliveryFixture {
protected:
    // The arguments are pasted into the statement as SQL, so a period must bring its own quotes
    // ("'DAY'") and NULL is passed bare. The old row is deleted first because the new one reuses
    // id 1.
    void rules(std::string const& enabled, std::string const& count, std::string const& period)
    {
        database.exec("DELETE FROM compliance_rules");
        database.exec("INSERT INTO compliance_rules (id, organization_id, updated_at, contact_limit_enabled, "
                      "contact_limit_count, "
                      "contact_limit_period) VALUES (1, 'org-1', 'x', "
            + enabled + ", " + count + ", " + period + ")");
    }
    // Writes a reservation row directly, with no attempt behind it, so a test can choose its time
    // and state freely. A release of "NULL" leaves it open; another value becomes the release
    // reason, with released_at equal to reserved_at. An empty for_debtor means the fixture's
    // debtor.
    void reservation(
        std::string const& channel, UtcTime at, std::string const& release = "NULL", std::string const& for_debtor = {})
    {
        database.exec(
            "INSERT INTO send_reservations (id, organization_id, debtor_id, connector_code, channel, reserved_at, "
            "released_at, release_reason) VALUES ('"
            + uuid_v4() + "', 'org-1', '" + (for_debtor.empty() ? debtor : for_debtor) + "', 'c', '" + channel + "', '"
            + format_rfc3339(at) + "', " + (release == "NULL" ? "NULL" : "'" + format_rfc3339(at) + "'") + ", "
            + (release == "NULL" ? "NULL" : "'" + release + "'") + ")");
    }
};

// A send is refused once the count reaches the limit, so two sends under a limit of 2 already
// block the next. Open and CONVERTED reservations count, RELEASED ones do not. The periods are 24,
// 168 and 720 hours, and the start is included: a send exactly 24 hours ago counts, one a
// nanosecond older does not.
TEST_F(ContactLimit, the_window_counts_open_and_delivered_sends_on_the_debtors_channel)
{
    // This is later than the 72 hours a recommendation lasts, which does not matter here because
    // check_contact_limit is called directly and takes no recommendation.
    auto const now = created + 100h;
    struct Reservation {
        std::string channel;
        std::chrono::nanoseconds ago;
        std::string release { "NULL" };
        bool other_debtor { false };
    };
    struct Case {
        std::string name;
        std::string count;
        std::string period;
        std::vector<Reservation> reservations;
        std::string expected;
    };
    // A limit of zero blocks even with no earlier send, since 0 has already reached 0. The last
    // three cases show that an enabled limit with a missing count, a missing period or an unknown
    // period fails with an error instead of letting the send through; period names are
    // case-sensitive.
    Case const cases[] = {
        { "two open in a day", "2", "'DAY'", { { "email", 1h }, { "email", 2h } },
            "ContactLimitExceeded { limit: 2, window_hours: 24, current: 2 }" },
        { "one open, one delivered", "2", "'DAY'", { { "email", 1h }, { "email", 2h, "CONVERTED" } },
            "ContactLimitExceeded { limit: 2, window_hours: 24, current: 2 }" },
        { "a failed send does not count", "2", "'DAY'", { { "email", 1h }, { "email", 2h, "RELEASED" } }, "ok" },
        { "another channel", "2", "'DAY'", { { "email", 1h }, { "sms", 2h } }, "ok" },
        { "another debtor", "2", "'DAY'", { { "email", 1h }, { "email", 2h, "NULL", true } }, "ok" },
        { "outside the day", "2", "'DAY'", { { "email", 1h }, { "email", 24h + 1ns } }, "ok" },
        { "at the window's start", "2", "'DAY'", { { "email", 1h }, { "email", 24h } },
            "ContactLimitExceeded { limit: 2, window_hours: 24, current: 2 }" },
        { "inside the week", "2", "'WEEK'", { { "email", 1h }, { "email", 167h } },
            "ContactLimitExceeded { limit: 2, window_hours: 168, current: 2 }" },
        { "outside the week", "2", "'WEEK'", { { "email", 1h }, { "email", 169h } }, "ok" },
        { "inside the month", "1", "'MONTH'", { { "email", 719h } },
            "ContactLimitExceeded { limit: 1, window_hours: 720, current: 1 }" },
        { "outside the month", "1", "'MONTH'", { { "email", 721h } }, "ok" },
        { "below the limit", "3", "'DAY'", { { "email", 1h }, { "email", 2h } }, "ok" },
        { "limit zero", "0", "'DAY'", {}, "ContactLimitExceeded { limit: 0, window_hours: 24, current: 0 }" },
        { "period in lower case", "2", "'day'", {}, "DbError(\"unknown contact_limit_period: day\")" },
        { "no count", "NULL", "'DAY'", {}, "DbError(\"contact_limit_enabled = 1 but contact_limit_count is NULL\")" },
        { "no period", "2", "NULL", {}, "DbError(\"contact_limit_enabled = 1 but contact_limit_period is NULL\")" },
    };
    // Belongs to the same organization, so the debtor id is what keeps its reservations out of the
    // count.
    auto other = database.seed_debtor(ORG);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Reservations left from the previous case would fall into this case's window and raise
        // its count.
        database.exec("DELETE FROM send_reservations");
        rules("1", c.count, c.period);
        for (auto const& r : c.reservations)
            reservation(r.channel, now - r.ago, r.release, r.other_debtor ? other : std::string());
        EXPECT_EQ(
            outcome_text(check_contact_limit(database.db(), ORG, debtor, ContactChannel::Email, now)), c.expected);
    }
}

TEST_F(ContactLimit, no_rules_row_or_a_disabled_limit_allows_every_send)
{
    auto const now = created + 1h;
    // These three reservations are used again by the last check of the test, where an enabled
    // limit of 1 reports current: 3. The count is the real number of sends and is not capped at
    // the limit.
    for (int i = 0; i < 3; ++i)
        reservation("email", now - 1min);
    EXPECT_EQ(outcome_text(check_contact_limit(database.db(), ORG, debtor, ContactChannel::Email, now)), "ok");
    // A disabled limit must be recognized before its other columns are read, because this count
    // and period would be errors if the limit were enabled.
    rules("0", "NULL", "'nonsense'");
    EXPECT_EQ(outcome_text(check_contact_limit(database.db(), ORG, debtor, ContactChannel::Email, now)), "ok");
    rules("2", "1", "'DAY'");  // any value but 0 enables it
    EXPECT_EQ(outcome_text(check_contact_limit(database.db(), ORG, debtor, ContactChannel::Email, now)),
        "ContactLimitExceeded { limit: 1, window_hours: 24, current: 3 }");
}

// Checks that reserve_send_attempt applies the limit itself. Marking an attempt uncertain keeps
// its reservation open, because the message may have reached the debtor, so with a limit of 1 it
// uses up the whole day's allowance for that channel.
TEST_F(ContactLimit, the_reservation_applies_the_limit_and_an_uncertain_send_keeps_counting)
{
    rules("1", "1", "'DAY'");
    auto attempt = reserved();
    ASSERT_TRUE(mark_attempt_uncertain(database.db(), ORG, attempt, created + 2h));
    // The first recommendation is now SEND_UNCERTAIN and would be refused for its status; a new
    // one lets the call get as far as the contact limit.
    recommendation = accepted_recommendation();
    EXPECT_EQ(outcome_text(reserve()), "ContactLimitExceeded { limit: 1, window_hours: 24, current: 1 }");
    EXPECT_EQ(outcome_text(reserve("twilio-sms")), "ok") << "another channel";
}

// --- Reservation -----------------------------------------------------------------------------------

class Reservation : public DeliveryFixture { };

TEST_F(Reservation, phase_one_commits_an_open_reservation_and_an_attempt_with_the_exact_snapshot)
{
    // The odd 123 milliseconds check that fractions of a second survive storage: the time is
    // expected back as 13:30:00.123.
    auto const now = created + 90min + 123ms;
    // This is not a JSON record and holds a control byte. Reserving must store the bytes as they
    // are, as a blob, and leave their decoding to the moment a delivery is logged.
    std::string const snapshot_text = "any bytes \x01 the caller passed";
    auto attempt
        = reserve_send_attempt(database.db(), ORG, debtor, recommendation, "twilio-sms", as_bytes(snapshot_text), now);
    ASSERT_TRUE(attempt) << outcome_text(attempt);
    EXPECT_EQ(attempt->state, AttemptState::InProgress);
    EXPECT_EQ(attempt->attempted_at, now);
    EXPECT_FALSE(attempt->finalized_at);

    auto const where = " WHERE id = '" + attempt->id + "'";
    EXPECT_EQ(text("SELECT attempted_at FROM send_attempts" + where), "2024-06-01T13:30:00.123+00:00");
    EXPECT_EQ(text("SELECT reserved_at FROM send_reservations WHERE id = '" + attempt->reservation_id + "'"),
        "2024-06-01T13:30:00.123+00:00");
    EXPECT_EQ(text("SELECT channel || '/' || connector_code || '/' || debtor_id FROM send_reservations"),
        "sms/twilio-sms/" + debtor);
    EXPECT_EQ(
        database.query_integer("SELECT released_at IS NULL AND release_reason IS NULL FROM send_reservations"), 1);
    EXPECT_EQ(text("SELECT state || typeof(payload_snapshot) FROM send_attempts" + where), "IN_PROGRESSblob");
    EXPECT_EQ(text("SELECT CAST(payload_snapshot AS TEXT) FROM send_attempts" + where), snapshot_text);
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
    EXPECT_EQ(load_send_attempt(database.db(), ORG, attempt->id)->reservation_id, attempt->reservation_id);
}

// Each connector fails one of the checks made inside the reservation, after the recommendation
// itself was found good. The refusal must roll back the reservation, the attempt and the audit row
// together, and leave the recommendation ACCEPTED so that another connector can still use it.
TEST_F(Reservation, each_recheck_refuses_and_leaves_nothing_behind)
{
    database.exec("UPDATE debtors SET data = '{\"opt_out\":{\"sms\":true}}' WHERE id = '" + debtor + "'");
    // The final false is what makes "resend-email" refused below, although the connector is known.
    enable_connector("resend-email", "{}", "{}", false);
    recommendation = accepted_recommendation();  // made after the opt-out, so its facts match
    struct Case {
        std::string connector;
        std::string expected;
    };
    Case const cases[] = {
        { "gemini-ai", "ConnectorNotEnabled" },
        { "twilio-sms", "OptOut { channel: Sms }" },
        { "resend-email", "ConnectorNotEnabled" },
        { "never-seen-email", "ConnectorNotEnabled" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.connector);
        EXPECT_EQ(outcome_text(reserve(c.connector)), c.expected);
    }
    EXPECT_EQ(database.count_rows("send_reservations"), 0);
    EXPECT_EQ(database.count_rows("send_attempts"), 0);
    EXPECT_EQ(database.count_rows("audit_log"), 0) << "the guard's audit row is rolled back with the reservation";
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
}

// While the first attempt is in progress the recommendation is still ACCEPTED, so its status alone
// would allow a second message. The check for an unsettled attempt is what prevents sending twice.
// Once the failure is confirmed, a new attempt with its own id may be made, and the old row stays
// as CONFIRMED_FAILURE.
TEST_F(Reservation, a_recommendation_with_an_unsettled_attempt_is_not_sent_again)
{
    auto first = reserved();
    EXPECT_EQ(outcome_text(reserve()), "RecommendationNotAccepted") << "the first attempt is still in progress";
    ASSERT_TRUE(mark_attempt_uncertain(database.db(), ORG, first, created + 2h));
    EXPECT_EQ(outcome_text(reserve()), "RecommendationNotAccepted") << "the first attempt is uncertain";
    ASSERT_TRUE(confirm_attempt_failed(database.db(), ORG, first, created + 3h));
    auto second = reserve();
    ASSERT_TRUE(second) << outcome_text(second);
    EXPECT_NE(second->id, first);
    EXPECT_EQ(attempt_state(first), "CONFIRMED_FAILURE");
}

// --- Outcomes ---------------------------------------------------------------------------------------

class Outcomes : public DeliveryFixture {
protected:
    // Settles an attempt the way the send path does, at a fixed time of created + 2h. The expected
    // state is the precondition: an attempt that is UNCERTAIN is refused under the default.
    SafetyResult<std::string> success(std::string const& attempt, AttemptState expected = AttemptState::InProgress)
    {
        return finalize_attempt_success(database.db(), ORG, attempt, USER, created + 2h, expected);
    }
};

// A delivery touches several tables at once: it adds the communication and its sync event, settles
// the attempt and clears its snapshot, converts the reservation and sets the recommendation to
// SENT. The loop runs this for each kind of connector, so the communication type is checked along
// with it.
TEST_F(Outcomes, a_delivery_logs_one_communication_from_the_snapshot_and_closes_every_row)
{
    struct Case {
        std::string connector;
        std::string type;
    };
    Case const cases[]
        = { { "resend-email", "EMAIL" }, { "twilio-sms", "SMS" }, { "mocean-sms", "SMS" }, { "custom-voice", "CALL" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.connector);
        recommendation = accepted_recommendation();
        auto attempt = reserved(c.connector);
        auto communication = success(attempt);
        ASSERT_TRUE(communication) << outcome_text(communication);
        // Joins the columns into one string so that a single comparison covers the row, including
        // the send_attempt_id that ties the communication to its attempt.
        EXPECT_EQ(text("SELECT type || '/' || direction || '/' || content || '/' || connector_code || '/' || "
                       "send_attempt_id || '/' "
                       "|| created_by FROM communications WHERE id = '"
                      + *communication + "'"),
            c.type + "/OUTBOUND/Please get in touch.\nD./" + c.connector + "/" + attempt + "/" + USER);
        EXPECT_EQ(attempt_state(attempt), "CONFIRMED_SUCCESS");
        EXPECT_EQ(
            database.query_integer("SELECT payload_snapshot IS NULL FROM send_attempts WHERE id = '" + attempt + "'"),
            1);
        EXPECT_EQ(
            text("SELECT finalized_at FROM send_attempts WHERE id = '" + attempt + "'"), format_rfc3339(created + 2h));
        EXPECT_EQ(reservation_of(attempt), "CONVERTED");
        EXPECT_EQ(recommendation_status(), "SENT");
        // Both tables keep growing through the loop, so equal counts mean one sync event for each
        // communication logged so far.
        EXPECT_EQ(database.count_rows("sync_events", "event_type = 'COMMUNICATION_LOGGED'"),
            database.count_rows("communications"));

        // Repeating it answers the same communication and logs nothing more.
        auto rows = database.count_rows("communications");
        // The attempt is no longer in the expected state and its snapshot is gone, so a repeat
        // cannot rebuild the communication. It has to find the one already logged and return its
        // id, through the send path and the agent's confirmation alike.
        EXPECT_EQ(success(attempt).value_or("refused"), *communication);
        EXPECT_EQ(confirm_attempt_delivered(database.db(), ORG, attempt, USER, created + 3h).value_or("refused"),
            *communication);
        EXPECT_EQ(database.count_rows("communications"), rows);
    }
}

// Follows one attempt through the allowed changes of state: in progress, uncertain, then failed or
// delivered. Repeating the same step is accepted, while a step that contradicts the stored state
// gives InconsistentFinalizedState and changes nothing.
TEST_F(Outcomes, an_uncertain_send_is_settled_by_the_agent_either_way)
{
    auto attempt = reserved();
    EXPECT_EQ(outcome_text(confirm_attempt_failed(database.db(), ORG, attempt, created + 2h)),
        "InconsistentFinalizedState { attempt_id: \"" + attempt + "\" }")
        << "an attempt in progress is not confirmable";
    EXPECT_EQ(outcome_text(confirm_attempt_delivered(database.db(), ORG, attempt, USER, created + 2h)),
        "InconsistentFinalizedState { attempt_id: \"" + attempt + "\" }");

    ASSERT_TRUE(mark_attempt_uncertain(database.db(), ORG, attempt, created + 2h));
    EXPECT_EQ(attempt_state(attempt), "UNCERTAIN");
    EXPECT_EQ(recommendation_status(), "SEND_UNCERTAIN");
    EXPECT_EQ(reservation_of(attempt), "open");
    ASSERT_TRUE(mark_attempt_uncertain(database.db(), ORG, attempt, created + 3h)) << "repeated";
    // The repeated call came an hour later, yet decided_at must still show the first one at
    // created + 2h. A repeat does not write again.
    EXPECT_EQ(text("SELECT decided_at FROM recommendations WHERE id = '" + recommendation + "'"),
        format_rfc3339(created + 2h));
    EXPECT_EQ(outcome_text(success(attempt)), "InconsistentFinalizedState { attempt_id: \"" + attempt + "\" }")
        << "the send path expects IN_PROGRESS";

    // A confirmed failure undoes the hold: the reservation is released, so it no longer counts
    // toward the contact limit, and the recommendation goes back to ACCEPTED. Its decided_at keeps
    // the time of the uncertain mark.
    ASSERT_TRUE(confirm_attempt_failed(database.db(), ORG, attempt, created + 4h));
    ASSERT_TRUE(confirm_attempt_failed(database.db(), ORG, attempt, created + 5h)) << "repeated";
    EXPECT_EQ(attempt_state(attempt), "CONFIRMED_FAILURE");
    EXPECT_EQ(reservation_of(attempt), "RELEASED");
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
    EXPECT_EQ(text("SELECT decided_at FROM recommendations WHERE id = '" + recommendation + "'"),
        format_rfc3339(created + 2h));
    EXPECT_EQ(database.count_rows("communications"), 0);
    // After a confirmed failure the attempt is final. Neither a late success, a new uncertain mark
    // nor a confirmed delivery may reopen it.
    for (auto const& refused :
        { outcome_text(success(attempt)), outcome_text(mark_attempt_uncertain(database.db(), ORG, attempt, created)),
            outcome_text(confirm_attempt_delivered(database.db(), ORG, attempt, USER, created)) })
        EXPECT_EQ(refused, "InconsistentFinalizedState { attempt_id: \"" + attempt + "\" }");

    // Sendable again.
    auto again = reserved();
    ASSERT_TRUE(mark_attempt_uncertain(database.db(), ORG, again, created + 6h));
    auto communication = confirm_attempt_delivered(database.db(), ORG, again, USER, created + 7h);
    ASSERT_TRUE(communication) << outcome_text(communication);
    EXPECT_EQ(recommendation_status(), "SENT");
    EXPECT_EQ(outcome_text(confirm_attempt_failed(database.db(), ORG, again, created)),
        "InconsistentFinalizedState { attempt_id: \"" + again + "\" }");
    EXPECT_EQ(database.count_rows("communications"), 1);
}

// A message that went out has to appear in the debtor's history whatever became of its
// recommendation in the meantime. The attempt is settled and the communication logged, but a
// status of REJECTED or EXPIRED is not overwritten with SENT.
TEST_F(Outcomes, a_delivery_of_a_superseded_or_expired_recommendation_is_still_logged_and_leaves_its_status)
{
    auto attempt = reserved();
    ASSERT_TRUE(mark_attempt_uncertain(database.db(), ORG, attempt, created + 2h));
    // Superseded meanwhile (the store only retires open ones; another device may have done it).
    database.exec(
        "UPDATE recommendations SET status = 'REJECTED', superseded_by = 'newer' WHERE id = '" + recommendation + "'");
    ASSERT_TRUE(confirm_attempt_delivered(database.db(), ORG, attempt, USER, created + 3h));
    EXPECT_EQ(recommendation_status(), "REJECTED");
    EXPECT_EQ(attempt_state(attempt), "CONFIRMED_SUCCESS");

    recommendation = accepted_recommendation();
    auto second = reserved();
    database.exec("UPDATE recommendations SET status = 'EXPIRED' WHERE id = '" + recommendation + "'");
    ASSERT_TRUE(success(second));
    EXPECT_EQ(recommendation_status(), "EXPIRED");
    EXPECT_EQ(database.count_rows("communications"), 2);
}

// A delivery is logged from the snapshot, so its channel, debtor, connector and recommendation
// must agree with the stored rows; otherwise a communication could land on the wrong debtor. A
// mismatch leaves the attempt in progress and the recommendation ACCEPTED.
TEST_F(Outcomes, a_snapshot_that_does_not_match_its_rows_logs_nothing)
{
    struct Case {
        std::string name;
        std::string connector;
        // A std::function and not a plain function pointer, because the "other debtor" case
        // captures a local variable.
        std::function<void(SendAttemptSnapshot&)> change;
        std::string expected;
    };
    auto other_debtor = database.seed_debtor(ORG);
    Case const cases[] = {
        { "channel sms for e-mail", "resend-email", [](SendAttemptSnapshot& s) { s.channel = "sms"; },
            "SnapshotInvalid" },
        { "unknown channel", "resend-email", [](SendAttemptSnapshot& s) { s.channel = "Email"; }, "SnapshotInvalid" },
        { "other debtor", "resend-email", [&](SendAttemptSnapshot& s) { s.debtor_id = other_debtor; },
            "SnapshotInvalid" },
        { "other connector", "resend-email", [](SendAttemptSnapshot& s) { s.connector_code = "twilio-sms"; },
            "SnapshotInvalid" },
        { "other recommendation", "resend-email", [](SendAttemptSnapshot& s) { s.recommendation_id = "r"; },
            "SnapshotInvalid" },
        { "no channel of its own", "custom-other", [](SendAttemptSnapshot& s) { s.channel = "email"; },
            "ConnectorNotEnabled" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        recommendation = accepted_recommendation();
        auto snapshot = snapshot_for(c.connector);
        c.change(snapshot);
        auto attempt = reserve(c.connector, {}, snapshot);
        // The connector "custom-other" is refused at the reservation, before there is an attempt
        // to settle. The mismatched snapshots pass that step, because reserving does not compare
        // them, and fail when the delivery is logged.
        if (!attempt) {
            EXPECT_EQ(outcome_text(attempt), c.expected);
            continue;
        }
        EXPECT_EQ(outcome_text(success(attempt->id)), c.expected);
        EXPECT_EQ(attempt_state(attempt->id), "IN_PROGRESS");
        EXPECT_EQ(recommendation_status(), "ACCEPTED");
        EXPECT_EQ(database.count_rows("communications"), 0);
        // Recording a failure works despite the mismatched snapshot, since it logs no
        // communication, and it leaves no attempt in progress for the next case.
        ASSERT_TRUE(finalize_attempt_failure(database.db(), ORG, attempt->id, created + 2h, AttemptState::InProgress));
    }

    recommendation = accepted_recommendation();
    auto attempt = reserved();
    database.exec("UPDATE send_attempts SET payload_snapshot = NULL WHERE id = '" + attempt + "'");
    EXPECT_EQ(outcome_text(success(attempt)), "SnapshotMissing");
    // The two bytes are an empty JSON object: readable, but without the required fields. That is
    // SnapshotInvalid, as distinct from the NULL above, which is SnapshotMissing.
    database.exec("UPDATE send_attempts SET payload_snapshot = X'7b7d' WHERE id = '" + attempt + "'");
    EXPECT_EQ(outcome_text(success(attempt)), "SnapshotInvalid");
}

TEST_F(Outcomes, a_failing_communication_log_changes_nothing)
{
    auto attempt = reserved();
    // Makes the insert of the communication fail in the middle of settling a delivery. The
    // trigger's message must come back in the DbError, and the attempt, reservation and
    // recommendation must look as they did before the call.
    database.exec(
        "CREATE TRIGGER no_comms BEFORE INSERT ON communications BEGIN SELECT RAISE(ABORT, 'log refused'); END");
    EXPECT_EQ(outcome_text(success(attempt)), "DbError(\"log refused\")");
    EXPECT_EQ(attempt_state(attempt), "IN_PROGRESS");
    EXPECT_EQ(reservation_of(attempt), "open");
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
    database.exec("UPDATE debtors SET deleted = 'true' WHERE id = '" + debtor + "'");
    // With the trigger gone, the second failure can come just from the deleted debtor, which is
    // refused with its own message.
    database.exec("DROP TRIGGER no_comms");
    EXPECT_EQ(outcome_text(success(attempt)), "DbError(\"Debtor not found or not in this organization\")");
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
}

// An attempt asked for under another organization is reported as AttemptNotFound, the same as one
// that does not exist, for reading and for settling.
TEST_F(Outcomes, stored_attempts_read_leniently_and_only_in_their_organization)
{
    auto attempt = reserved();
    EXPECT_EQ(outcome_text(load_send_attempt(database.db(), "org-2", attempt)), "AttemptNotFound");
    EXPECT_EQ(outcome_text(mark_attempt_uncertain(database.db(), "org-2", attempt, created)), "AttemptNotFound");
    EXPECT_EQ(
        outcome_text(confirm_attempt_delivered(database.db(), "org-2", attempt, USER, created)), "AttemptNotFound");
    // None of these values can be read. The state falls back to InProgress, the attempt time to
    // the zero time and finalized_at to unset, so the attempt still loads and can be settled. A
    // recommendation with an unreadable time, by contrast, is an error.
    database.exec("UPDATE send_attempts SET state = 'uncertain', attempted_at = 'soon', finalized_at = 'later'");
    auto loaded = load_send_attempt(database.db(), ORG, attempt);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, AttemptState::InProgress);
    EXPECT_EQ(loaded->attempted_at, UtcTime {});
    EXPECT_FALSE(loaded->finalized_at);
}

// Covers attempts whose outcome was never recorded, for instance because the program stopped while
// sending. Whether the message went out is unknown, so the sweep marks them uncertain and leaves
// the decision to the agent. It takes no organization, and attempts already settled are not
// touched.
TEST_F(Outcomes, attempts_left_in_progress_are_marked_uncertain_for_confirmation)
{
    auto interrupted = reserved();
    auto other_debtor = database.seed_debtor(ORG);
    auto settled_recommendation = accepted_recommendation(other_debtor);
    // Calls the function directly because the reserve() helper works on the fixture's own debtor.
    auto settled = reserve_send_attempt(database.db(), ORG, other_debtor, settled_recommendation, "twilio-sms",
        as_bytes(encode_send_attempt_snapshot(snapshot_for("twilio-sms", "sms")).value()), created + 1h);
    ASSERT_TRUE(settled) << outcome_text(settled);
    ASSERT_TRUE(finalize_attempt_failure(database.db(), ORG, settled->id, created + 1h, AttemptState::InProgress));

    auto marked = mark_interrupted_attempts_uncertain(database.db(), created + 5h);
    ASSERT_TRUE(marked) << outcome_text(marked);
    EXPECT_EQ(marked->marked, std::vector<std::string> { interrupted });
    EXPECT_TRUE(marked->failed.empty());
    EXPECT_EQ(attempt_state(interrupted), "UNCERTAIN");
    EXPECT_EQ(attempt_state(settled->id), "CONFIRMED_FAILURE");
    EXPECT_EQ(recommendation_status(), "SEND_UNCERTAIN");
    // Marked attempts are no longer in progress, so running the sweep again finds nothing to do.
    EXPECT_EQ(mark_interrupted_attempts_uncertain(database.db(), created + 6h).value().marked.size(), 0u);
    ASSERT_TRUE(confirm_attempt_delivered(database.db(), ORG, interrupted, USER, created + 6h));
    EXPECT_EQ(recommendation_status(), "SENT");
}

TEST_F(Outcomes, the_sweep_marks_every_attempt_that_reads_as_in_progress_and_goes_on_past_one_it_cannot_mark)
{
    // The earliest: its recommendation no longer takes an outcome.
    auto unmarkable = reserved();
    // Marking an attempt uncertain also has to move its recommendation, and a PENDING one does not
    // accept that. The sweep must list this attempt as failed and still reach the later ones.
    database.exec("UPDATE recommendations SET status = 'PENDING' WHERE id = '" + recommendation + "'");
    struct Case {
        std::string stored_state;
        std::string state_after;
    };
    // A state that is not recognized reads as in progress, so "SENDING", the lower-case form and
    // the empty text must be swept too. A sweep that looked for the exact text IN_PROGRESS would
    // miss them and leave those sends unsettled.
    Case const cases[] = {
        { "IN_PROGRESS", "UNCERTAIN" },
        { "SENDING", "UNCERTAIN" },
        { "in_progress", "UNCERTAIN" },
        { "", "UNCERTAIN" },
        { "UNCERTAIN", "UNCERTAIN" },
        { "CONFIRMED_FAILURE", "CONFIRMED_FAILURE" },
    };
    std::vector<std::pair<std::string, std::string>> attempts;  // attempt, recommendation
    std::vector<std::string> expected_marked;
    // Counts up so that the six attempts are dated from 2 to 7 hours after created, all before the
    // sweep at 9 hours. The distinct times give the list of marked attempts a definite order to
    // compare with.
    int hour = 2;
    for (auto const& c : cases) {
        // A new debtor for each case, because accepting another recommendation for the same debtor
        // would supersede the previous one.
        debtor = database.seed_debtor(ORG);
        recommendation = accepted_recommendation();
        auto attempt = reserved();
        database.exec(fmt::format("UPDATE send_attempts SET state = '{}', attempted_at = '{}' WHERE id = '{}'",
            c.stored_state, format_rfc3339(created + std::chrono::hours(hour++)), attempt));
        // These two rows are not for the sweep to change. Their recommendations are set to
        // SEND_UNCERTAIN by hand so that the final loop can expect the same status for every case.
        if (c.stored_state == "UNCERTAIN" || c.stored_state == "CONFIRMED_FAILURE")
            database.exec("UPDATE recommendations SET status = 'SEND_UNCERTAIN' WHERE id = '" + recommendation + "'");
        else
            expected_marked.push_back(attempt);
        attempts.emplace_back(attempt, recommendation);
    }

    auto sweep = mark_interrupted_attempts_uncertain(database.db(), created + 9h);
    ASSERT_TRUE(sweep) << outcome_text(sweep);
    // The attempt that could not be marked must not leave a transaction open on the connection.
    EXPECT_FALSE(database.db().in_transaction());
    EXPECT_EQ(sweep->marked, expected_marked);
    ASSERT_EQ(sweep->failed.size(), 1u);
    EXPECT_EQ(sweep->failed[0].first, unmarkable);
    EXPECT_EQ(send_safety_error_debug(sweep->failed[0].second),
        "InconsistentFinalizedState { attempt_id: \"" + unmarkable + "\" }");
    // The failed mark has to be undone completely, so this attempt stays in progress while the
    // ones after it are marked.
    EXPECT_EQ(attempt_state(unmarkable), "IN_PROGRESS");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stored_state);
        EXPECT_EQ(attempt_state(attempts[i].first), cases[i].state_after);
        EXPECT_EQ(text("SELECT status FROM recommendations WHERE id = '" + attempts[i].second + "'"), "SEND_UNCERTAIN");
    }
}

}
}
