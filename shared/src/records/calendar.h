// calendar: the agent's own calendar events on the plan screen, and the items the plan derives
// from the case records: open debts and open actions that fall due in a date range.
//
// Calendar events stay on this device: each operation is a single statement that commits by
// itself, with no change event and no audit row; a deletion removes the row. Dates are texts
// compared in byte order; nothing parses them. Every operation is confined to the organization.
// Runs on the caller's thread on the borrowed connection. Errors are the database's display texts
// or the texts named below.
#pragma once

#include "database/open.h"
#include "records/records.h"
#include "base/result.h"

#include <string>
#include <vector>

namespace tarnu {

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
