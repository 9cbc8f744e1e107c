#include "records/calendar.h"

#include "records/record_checks.h"
#include "json/stored_json.h"
#include "base/timestamps.h"
#include "base/uuid.h"

namespace tarnu {

namespace {

constexpr std::string_view SELECT_EVENTS_SQL
    = "SELECT id, organization_id, title, description, start_date, end_date, all_day, event_type, debtor_id, data, "
      "created_at, updated_at FROM calendar_events WHERE organization_id = ?1 AND start_date <= ?3 "
      "AND end_date >= ?2 ORDER BY start_date";
constexpr std::string_view INSERT_EVENT_SQL
    = "INSERT INTO calendar_events (id, organization_id, title, description, start_date, end_date, all_day, "
      "event_type, debtor_id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'MANUAL', ?8, ?9, "
      "?10, ?10)";
constexpr std::string_view UPDATE_EVENT_SQL
    = "UPDATE calendar_events SET title = ?1, description = ?2, start_date = ?3, end_date = ?4, all_day = ?5, "
      "debtor_id = ?6, data = ?7, updated_at = ?8 WHERE id = ?9 AND organization_id = ?10";
constexpr std::string_view SELECT_EVENT_STAMPS_SQL = "SELECT event_type, created_at FROM calendar_events WHERE id = ?1";
constexpr std::string_view DELETE_EVENT_SQL = "DELETE FROM calendar_events WHERE id = ?1 AND organization_id = ?2";

// Soft-deleted debtors and actions are left out: the plan must not show removed cases.
// CROSS JOIN: the debts of the range come from their due-date index, and only their debtors are
// looked up; the planner would otherwise walk every debtor of the organization for them.
constexpr std::string_view SELECT_UPCOMING_PAYMENTS_SQL
    = "SELECT d.id, d.debtor_id, b.name, b.surname, d.amount, d.currency, d.status, d.due_date "
      "FROM debts d CROSS JOIN debtors b ON b.id = d.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.due_date IS NOT NULL "
      "AND d.due_date >= ?2 AND d.due_date <= ?3 AND d.status NOT IN ('PAID', 'CANCELLED') "
      "ORDER BY d.due_date";
constexpr std::string_view SELECT_UPCOMING_FOLLOWUPS_SQL
    = "SELECT a.id, a.debtor_id, b.name, b.surname, a.type, a.status, a.due_date "
      "FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND a.deleted != 'true' AND a.due_date IS NOT NULL "
      "AND a.due_date >= ?2 AND a.due_date <= ?3 AND a.status IN ('PENDING', 'IN_PROGRESS') "
      "ORDER BY a.due_date";

Result<CalendarEvent> read_event(Statement const& row)
{
    CalendarEvent event;
    event.id = TRY(row.text(0));
    event.organization_id = TRY(row.text(1));
    event.title = TRY(row.text(2));
    event.description = TRY(row.optional_text(3));
    event.start_date = TRY(row.text_lenient(4));
    event.end_date = TRY(row.text_lenient(5));
    event.all_day = TRY(row.integer(6)) != 0;
    event.event_type = TRY(row.text(7));
    event.debtor_id = TRY(row.optional_text(8));
    event.data = RawJson::from_stored(TRY(row.text_lenient(9)));
    event.created_at = TRY(row.text_lenient(10));
    event.updated_at = TRY(row.text_lenient(11));
    return event;
}

Result<void> check_debtor(Connection& db, std::string const& organization_id, OptionalText const& debtor_id)
{
    if (!debtor_id)
        return {};
    return require_debtor_in_organization(db, organization_id, *debtor_id, DebtorState::Any);
}

CalendarEvent event_from_input(CalendarEventInput const& input)
{
    CalendarEvent event;
    event.title = input.title;
    event.description = input.description;
    event.start_date = input.start_date;
    event.end_date = input.end_date;
    event.all_day = input.all_day.value_or(false);
    event.debtor_id = input.debtor_id;
    event.data = data_or_empty(input.data);
    return event;
}

}

Result<std::vector<CalendarEvent>> get_calendar_events(
    Connection& db, std::string const& organization_id, std::string const& range_start, std::string const& range_end)
{
    auto statement = TRY(db.prepare(SELECT_EVENTS_SQL));
    statement.bind(1, organization_id).bind(2, range_start).bind(3, range_end);
    return read_list(statement, "calendar", read_event);
}

Result<CalendarEvent> insert_calendar_event(
    Connection& db, std::string const& organization_id, CalendarEventInput const& input)
{
    TRY(check_debtor(db, organization_id, input.debtor_id));

    CalendarEvent event = event_from_input(input);
    event.id = uuid_v4();
    event.organization_id = organization_id;
    event.event_type = "MANUAL";
    event.created_at = now_rfc3339();
    event.updated_at = event.created_at;

    auto statement = TRY(db.prepare(INSERT_EVENT_SQL));
    statement.bind(1, event.id)
        .bind(2, organization_id)
        .bind(3, event.title)
        .bind(4, event.description)
        .bind(5, event.start_date)
        .bind(6, event.end_date)
        .bind(7, event.all_day ? 1 : 0)
        .bind(8, event.debtor_id)
        .bind(9, to_stored_json(event.data.parse()))
        .bind(10, event.created_at);
    TRY(statement.run());
    return event;
}

Result<CalendarEvent> update_calendar_event(
    Connection& db, std::string const& organization_id, std::string const& event_id, CalendarEventInput const& input)
{
    TRY(check_debtor(db, organization_id, input.debtor_id));

    CalendarEvent event = event_from_input(input);
    event.id = event_id;
    event.organization_id = organization_id;
    event.updated_at = now_rfc3339();

    {
        auto statement = TRY(db.prepare(UPDATE_EVENT_SQL));
        statement.bind(1, event.title)
            .bind(2, event.description)
            .bind(3, event.start_date)
            .bind(4, event.end_date)
            .bind(5, event.all_day ? 1 : 0)
            .bind(6, event.debtor_id)
            .bind(7, to_stored_json(event.data.parse()))
            .bind(8, event.updated_at)
            .bind(9, event_id)
            .bind(10, organization_id);
        if (TRY(statement.run()) == 0)
            return fail("Calendar event not found or not in this organization");
    }

    auto statement = TRY(query_row(db, SELECT_EVENT_STAMPS_SQL, event_id));
    event.event_type = TRY(statement.text(0));
    event.created_at = TRY(statement.text_lenient(1));
    return event;
}

Result<bool> delete_calendar_event(Connection& db, std::string const& organization_id, std::string const& event_id)
{
    auto statement = TRY(db.prepare(DELETE_EVENT_SQL));
    statement.bind(1, event_id).bind(2, organization_id);
    return TRY(statement.run()) > 0;
}

Result<std::vector<UpcomingPayment>> get_upcoming_payments(
    Connection& db, std::string const& organization_id, std::string const& range_start, std::string const& range_end)
{
    auto statement = TRY(db.prepare(SELECT_UPCOMING_PAYMENTS_SQL));
    statement.bind(1, organization_id).bind(2, range_start).bind(3, range_end);
    return read_list(statement, "upcoming payment", [](Statement const& row) -> Result<UpcomingPayment> {
        UpcomingPayment payment;
        payment.debt_id = TRY(row.text(0));
        payment.debtor_id = TRY(row.text(1));
        payment.debtor_name = TRY(row.text(2));
        payment.debtor_surname = TRY(row.text(3));
        payment.amount = TRY(row.real(4));
        payment.currency = TRY(row.text(5));
        payment.status = TRY(row.text(6));
        payment.due_date = TRY(row.text_lenient(7));
        return payment;
    });
}

Result<std::vector<UpcomingFollowup>> get_upcoming_followups(
    Connection& db, std::string const& organization_id, std::string const& range_start, std::string const& range_end)
{
    auto statement = TRY(db.prepare(SELECT_UPCOMING_FOLLOWUPS_SQL));
    statement.bind(1, organization_id).bind(2, range_start).bind(3, range_end);
    return read_list(statement, "upcoming follow-up", [](Statement const& row) -> Result<UpcomingFollowup> {
        UpcomingFollowup followup;
        followup.action_id = TRY(row.text(0));
        followup.debtor_id = TRY(row.text(1));
        followup.debtor_name = TRY(row.text(2));
        followup.debtor_surname = TRY(row.text(3));
        followup.type = TRY(row.text(4));
        followup.status = TRY(row.text(5));
        followup.due_date = TRY(row.text_lenient(6));
        return followup;
    });
}

}
