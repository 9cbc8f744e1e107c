/*
 * Stores an organization's calendar events and lists the unsettled debts and open actions that
 * fall due in a date range. Unlike the action writers, the event writers here begin no transaction
 * and append no sync event or audit row; a delete removes the row itself. Insert and update share
 * the debtor check and the input mapping, then each adds the fields the input does not carry. The
 * upcoming lists are read straight from debts and actions, so they need no calendar rows of their
 * own.
 */
#include "records/calendar.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "json/stored_json.h"
#include "records/record_checks.h"

namespace tarnu {

namespace {

constexpr RecordColumns<CalendarEvent> COLUMNS { CALENDAR_EVENT_COLUMNS };

// Lists each event that overlaps the range, not just those starting in it. For a range from the
// 10th to the 20th, an event from the 5th to the 12th is listed, as is one from the 1st to the
// 30th; one starting on the 21st is not.
std::string const SELECT_EVENTS_SQL = select_columns_sql(COLUMNS, "calendar_events")
    + " WHERE organization_id = ?1 AND start_date <= ?3 AND end_date >= ?2 ORDER BY start_date";
std::string const INSERT_EVENT_SQL = insert_sql(COLUMNS, "calendar_events");
std::string const UPDATE_EVENT_SQL = update_sql(COLUMNS, "calendar_events");
// Asks by id alone, so update_calendar_event runs it only after its UPDATE has changed a row.
constexpr std::string_view SELECT_EVENT_STAMPS_SQL = "SELECT event_type, created_at FROM calendar_events WHERE id = ?1";
// No look-up precedes the delete, so the organization has to be tested in the statement itself.
constexpr std::string_view DELETE_EVENT_SQL = "DELETE FROM calendar_events WHERE id = ?1 AND organization_id = ?2";

// Soft-deleted debtors and actions are left out: the plan must not show removed cases.
// CROSS JOIN: the debts of the range come from their due-date index, and only their debtors are
// looked up; the planner would otherwise walk every debtor of the organization for them.
constexpr RecordColumns<UpcomingPayment> PAYMENT_COLUMNS { UPCOMING_PAYMENT_COLUMNS };
constexpr RecordColumns<UpcomingFollowup> FOLLOWUP_COLUMNS { UPCOMING_FOLLOWUP_COLUMNS };
// Both ends of the range count. A NULL status makes NOT IN yield NULL, so such a debt is left out.
std::string const SELECT_UPCOMING_PAYMENTS_SQL = "SELECT " + select_list(PAYMENT_COLUMNS)
    + " FROM debts d CROSS JOIN debtors b ON b.id = d.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.due_date IS NOT NULL "
      "AND d.due_date >= ?2 AND d.due_date <= ?3 AND d.status NOT IN ('PAID', 'CANCELLED') "
      "ORDER BY d.due_date";
// The two open statuses are written out here, apart from ActionStatus; a further open status would
// have to be added to this text to show up in the plan.
std::string const SELECT_UPCOMING_FOLLOWUPS_SQL = "SELECT " + select_list(FOLLOWUP_COLUMNS)
    + " FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND a.deleted != 'true' AND a.due_date IS NOT NULL "
      "AND a.due_date >= ?2 AND a.due_date <= ?3 AND a.status IN ('PENDING', 'IN_PROGRESS') "
      "ORDER BY a.due_date";

Result<CalendarEvent> read_event(Statement const& row)
{
    CalendarEvent event;
    TRY(read_columns_into(COLUMNS, row, event));
    return event;
}

Result<void> check_debtor(Connection& db, std::string const& organization_id, OptionalText const& debtor_id)
{
    // An event need not belong to a debtor: without one the check succeeds and the database is not
    // asked.
    if (!debtor_id)
        return {};
    // Any accepts a soft-deleted debtor as well, where insert_action demands a live one, so an
    // event tied to a removed case can still be edited.
    return require_debtor_in_organization(db, organization_id, *debtor_id, DebtorState::Any);
}

CalendarEvent event_from_input(CalendarEventInput const& input)
{
    // The id, organization, type and times stay unset; each caller fills in those it knows.
    CalendarEvent event;
    event.title = input.title;
    event.description = input.description;
    event.start_date = input.start_date;
    event.end_date = input.end_date;
    // An absent flag means a timed event.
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
    // The bounds are bound as text and should have the form of the stored dates. Compared as text,
    // "2024-05-31T10:00" sorts after "2024-05-31", so a day-only end leaves out an event starting
    // later that day.
    statement.bind(1, organization_id).bind(2, range_start).bind(3, range_end);
    return read_list(statement, "calendar", read_event);
}

Result<CalendarEvent> insert_calendar_event(
    Connection& db, std::string const& organization_id, CalendarEventInput const& input)
{
    // Comes before the insert, so an event naming a debtor outside the organization is refused
    // with nothing written.
    TRY(check_debtor(db, organization_id, input.debtor_id));

    CalendarEvent event = event_from_input(input);
    event.id = uuid_v4();
    event.organization_id = organization_id;
    // The input has no say in the type: events made here are "MANUAL".
    event.event_type = "MANUAL";
    event.created_at = now_rfc3339();
    event.updated_at = event.created_at;

    auto statement = TRY(db.prepare(INSERT_EVENT_SQL));
    // The data is parsed and written out again for the row, while the returned event keeps it as
    // event_from_input set it.
    bind_values(statement, COLUMNS, stored_values(COLUMNS, event, to_stored_json(event.data.parse())));
    TRY(statement.run());
    return event;
}

Result<CalendarEvent> update_calendar_event(
    Connection& db, std::string const& organization_id, std::string const& event_id, CalendarEventInput const& input)
{
    TRY(check_debtor(db, organization_id, input.debtor_id));

    // The type and creation time are still unknown at this point; they are filled in from the
    // stored row after the UPDATE.
    CalendarEvent event = event_from_input(input);
    event.id = event_id;
    event.organization_id = organization_id;
    event.updated_at = now_rfc3339();

    {
        auto statement = TRY(db.prepare(UPDATE_EVENT_SQL));
        bind_update_values(
            statement, COLUMNS, stored_values(COLUMNS, event, to_stored_json(event.data.parse())), event.updated_at);
        // Zero changed rows gives one error for an unknown id and for another organization's
        // event, so the caller cannot tell them apart.
        if (TRY(statement.run()) == 0)
            return fail("Calendar event not found or not in this organization");
    }

    // Completes the reply with the two stored values the input cannot supply.
    auto statement = TRY(query_row(db, SELECT_EVENT_STAMPS_SQL, event_id));
    event.event_type = TRY(statement.text(0));
    // The lenient read is for the time alone; the type above must read as proper text or the call
    // fails.
    event.created_at = TRY(statement.text_lenient(1));
    return event;
}

Result<bool> delete_calendar_event(Connection& db, std::string const& organization_id, std::string const& event_id)
{
    auto statement = TRY(db.prepare(DELETE_EVENT_SQL));
    statement.bind(1, event_id).bind(2, organization_id);
    // No matching row is false, not an error as in an update, so deleting twice gives true and
    // then false.
    return TRY(statement.run()) > 0;
}

Result<std::vector<UpcomingPayment>> get_upcoming_payments(
    Connection& db, std::string const& organization_id, std::string const& range_start, std::string const& range_end)
{
    auto statement = TRY(db.prepare(SELECT_UPCOMING_PAYMENTS_SQL));
    // The three range queries share this order: organization, start, end. Here a start later than
    // the end matches no due date and gives an empty list.
    statement.bind(1, organization_id).bind(2, range_start).bind(3, range_end);
    return read_list(statement, "upcoming payment", [](Statement const& row) -> Result<UpcomingPayment> {
        UpcomingPayment payment;
        TRY(read_columns_into(PAYMENT_COLUMNS, row, payment));
        return payment;
    });
}

Result<std::vector<UpcomingFollowup>> get_upcoming_followups(
    Connection& db, std::string const& organization_id, std::string const& range_start, std::string const& range_end)
{
    auto statement = TRY(db.prepare(SELECT_UPCOMING_FOLLOWUPS_SQL));
    statement.bind(1, organization_id).bind(2, range_start).bind(3, range_end);
    // A row that cannot be read returns its error from the lambda to read_list in place of a
    // partly filled record.
    return read_list(statement, "upcoming follow-up", [](Statement const& row) -> Result<UpcomingFollowup> {
        UpcomingFollowup followup;
        TRY(read_columns_into(FOLLOWUP_COLUMNS, row, followup));
        return followup;
    });
}

}
