// Send safety with clocks and stored times centuries ahead: the contact-limit window, the
// recommendation's lifetime and the attempt's stored times keep their meaning.
#include "delivery_fixture.h"

#include "base/uuid.h"

#include <fmt/format.h>

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

class FarSendTimes : public DeliveryFixture {
protected:
    void start_at(char const* text)
    {
        created = parse_rfc3339(text).value();
        recommendation = accepted_recommendation();
    }
    void limit(std::string const& count, std::string const& period)
    {
        database.exec("DELETE FROM compliance_rules");
        database.exec("INSERT INTO compliance_rules (id, organization_id, updated_at, contact_limit_enabled, "
                      "contact_limit_count, "
                      "contact_limit_period) VALUES (1, 'org-1', 'x', 1, "
            + count + ", '" + period + "')");
    }
    void open_reservation(std::string const& reserved_at)
    {
        database.exec(
            "INSERT INTO send_reservations (id, organization_id, debtor_id, connector_code, channel, reserved_at) "
            "VALUES ('"
            + uuid_v4() + "', 'org-1', '" + debtor + "', 'c', 'email', '" + reserved_at + "')");
    }
    std::string limit_outcome(UtcTime now)
    {
        return outcome_text(check_contact_limit(database.db(), ORG, debtor, ContactChannel::Email, now));
    }
};

TEST_F(FarSendTimes, the_contact_limit_window_ends_where_it_should_in_any_year)
{
    struct Case {
        char const* now;
        char const* period;
        int window_hours;
        char const* just_outside;  // reserved_at texts as stored
        char const* window_start;
    };
    Case const cases[] = {
        { "2300-01-01T00:00:00Z", "DAY", 24, "2299-12-30T23:59:59.999+00:00", "2299-12-31T00:00:00+00:00" },
        { "2262-04-12T00:00:00Z", "WEEK", 168, "2262-04-04T23:59:59.999999999+00:00", "2262-04-05T00:00:00+00:00" },
        { "9999-12-31T23:59:59.999Z", "MONTH", 720, "9999-12-01T23:59:59.998+00:00", "9999-12-01T23:59:59.999+00:00" },
        { "0000-02-01T00:00:00Z", "MONTH", 720, "0000-01-01T23:59:59+00:00", "0000-01-02T00:00:00+00:00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.now);
        database.exec("DELETE FROM send_reservations");
        limit("1", c.period);
        auto now = parse_rfc3339(c.now).value();
        open_reservation(c.just_outside);
        EXPECT_EQ(limit_outcome(now), "ok");
        open_reservation(c.window_start);
        EXPECT_EQ(limit_outcome(now),
            fmt::format("ContactLimitExceeded {{ limit: 1, window_hours: {}, current: 1 }}", c.window_hours));
    }
}

TEST_F(FarSendTimes, a_recommendation_made_in_2300_lives_its_seventy_two_hours)
{
    start_at("2300-01-01T00:00:00Z");
    auto attempt = reserve("resend-email", created + 72h);
    ASSERT_TRUE(attempt) << outcome_text(attempt);
    EXPECT_EQ(
        text("SELECT attempted_at FROM send_attempts WHERE id = '" + attempt->id + "'"), "2300-01-04T00:00:00+00:00");
    ASSERT_TRUE(finalize_attempt_failure(database.db(), ORG, attempt->id, created + 73h, AttemptState::InProgress));
    auto loaded = load_send_attempt(database.db(), ORG, attempt->id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->attempted_at, created + 72h);
    EXPECT_EQ(loaded->finalized_at, created + 73h);

    recommendation = accepted_recommendation();
    EXPECT_EQ(outcome_text(reserve("resend-email", created + 72h + 1ns)), "RecommendationExpired");
    EXPECT_EQ(text("SELECT decided_at FROM recommendations WHERE id = '" + recommendation + "'"),
        "2300-01-04T00:00:00.000000001+00:00");
}

}
}
