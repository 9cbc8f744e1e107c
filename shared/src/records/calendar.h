// calendar: the agent's own calendar events on the plan screen, and the items the plan derives
// from the case records: open debts and open actions that fall due in a date range.
//
// Calendar events stay on this device: each operation is a single statement that commits by
// itself, with no change event and no audit row; a deletion removes the row. Dates are texts
// compared in byte order; nothing parses them. Every operation is confined to the organization.
// Runs on the caller's thread on the borrowed connection. Errors are the database's display texts
// or the texts named below.
#pragma once

#include "base/result.h"
#include "database/open.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <string>
#include <vector>

namespace tarnu {

// The calendar event as stored in `calendar_events`. Nothing of it travels; every field is
// written by an update but the event type, which is "MANUAL" for every event made here.
inline constexpr RecordColumn<CalendarEvent> CALENDAR_EVENT_COLUMNS[] {
    { "id", ColumnRole::Key, &CalendarEvent::id },
    { "organization_id", ColumnRole::Key, &CalendarEvent::organization_id },
    { "title", ColumnRole::LocalField, &CalendarEvent::title },
    { "description", ColumnRole::LocalField, &CalendarEvent::description },
    // Dates the engine kept as numbers read as their text.
    { "start_date", ColumnRole::LocalField, &CalendarEvent::start_date, {}, 0, InPayload::Required,
        ColumnRead::Lenient },
    { "end_date", ColumnRole::LocalField, &CalendarEvent::end_date, {}, 0, InPayload::Required, ColumnRead::Lenient },
    { "all_day", ColumnRole::LocalField, &CalendarEvent::all_day },
    { "event_type", ColumnRole::Local, &CalendarEvent::event_type },
    { "debtor_id", ColumnRole::LocalField, &CalendarEvent::debtor_id },
    { "data", ColumnRole::LocalField, &CalendarEvent::data },
    { "created_at", ColumnRole::CreatedAt, &CalendarEvent::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &CalendarEvent::updated_at },
};
static_assert(columns_are_consistent<CalendarEvent>(CALENDAR_EVENT_COLUMNS));

// The plan's derived items, read across the case records: columns of debts d, actions a and
// debtors b, under the item's names for them.
inline constexpr RecordColumn<UpcomingPayment> UPCOMING_PAYMENT_COLUMNS[] {
    joined("d.id", &UpcomingPayment::debt_id, "debt_id"),
    joined("d.debtor_id", &UpcomingPayment::debtor_id),
    joined("b.name", &UpcomingPayment::debtor_name, "debtor_name"),
    joined("b.surname", &UpcomingPayment::debtor_surname, "debtor_surname"),
    joined("d.amount", &UpcomingPayment::amount),
    joined("d.currency", &UpcomingPayment::currency),
    joined("d.status", &UpcomingPayment::status),
    joined("d.due_date", &UpcomingPayment::due_date, {}, ColumnRead::Lenient),
};
inline constexpr RecordColumn<UpcomingFollowup> UPCOMING_FOLLOWUP_COLUMNS[] {
    joined("a.id", &UpcomingFollowup::action_id, "action_id"),
    joined("a.debtor_id", &UpcomingFollowup::debtor_id),
    joined("b.name", &UpcomingFollowup::debtor_name, "debtor_name"),
    joined("b.surname", &UpcomingFollowup::debtor_surname, "debtor_surname"),
    joined("a.type", &UpcomingFollowup::type),
    joined("a.status", &UpcomingFollowup::status),
    joined("a.due_date", &UpcomingFollowup::due_date, {}, ColumnRead::Lenient),
};

// Events that overlap the range (start <= range end and end >= range start, both inclusive),
// ordered by start.
[[nodiscard]] Result<std::vector<CalendarEvent>> get_calendar_events(
    Connection&, std::string const& organization_id, std::string const& range_start, std::string const& range_end);

// all_day defaults to false, data to {}, event_type is "MANUAL". A debtor_id must name a debtor of
// the organization (soft-deleted ones count): else "Debtor not found or not in this organization".
[[nodiscard]] Result<CalendarEvent> insert_calendar_event(
    Connection&, std::string const& organization_id, CalendarEventInput const&);

// Replaces every field but event_type and created_at (an absent debtor_id unlinks the event), then
// reads those two back. Errors: the debtor check's text, "Calendar event not found or not in this
// organization". A failed read-back leaves the update in place.
[[nodiscard]] Result<CalendarEvent> update_calendar_event(
    Connection&, std::string const& organization_id, std::string const& event_id, CalendarEventInput const&);

// True when a row was removed, false when none of the organization matched.
[[nodiscard]] Result<bool> delete_calendar_event(
    Connection&, std::string const& organization_id, std::string const& event_id);

// Debts of the organization's live debtors due within the inclusive range, whose status is set and
// neither "PAID" nor "CANCELLED", ordered by due date.
[[nodiscard]] Result<std::vector<UpcomingPayment>> get_upcoming_payments(
    Connection&, std::string const& organization_id, std::string const& range_start, std::string const& range_end);

// Live actions of the organization's live debtors due within the inclusive range, whose status is
// "PENDING" or "IN_PROGRESS", ordered by due date.
[[nodiscard]] Result<std::vector<UpcomingFollowup>> get_upcoming_followups(
    Connection&, std::string const& organization_id, std::string const& range_start, std::string const& range_end);

}
