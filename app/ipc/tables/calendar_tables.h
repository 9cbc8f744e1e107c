// calendar_tables: the IPC tables of calendar events and of the calendar's derived items
// (upcoming payments and follow-ups).
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/records.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

constexpr auto record_table(std::type_identity<CalendarEventInput>)
{
    return describe_record("CalendarEventInput", field("title", &CalendarEventInput::title),
        field("description", &CalendarEventInput::description), field("start_date", &CalendarEventInput::start_date),
        field("end_date", &CalendarEventInput::end_date), field("all_day", &CalendarEventInput::all_day),
        field("debtor_id", &CalendarEventInput::debtor_id), field("data", &CalendarEventInput::data));
}

constexpr auto record_table(std::type_identity<CalendarEvent>)
{
    return describe_record("CalendarEvent", field("id", &CalendarEvent::id),
        field("organization_id", &CalendarEvent::organization_id), field("title", &CalendarEvent::title),
        field("description", &CalendarEvent::description), field("start_date", &CalendarEvent::start_date),
        field("end_date", &CalendarEvent::end_date), field("all_day", &CalendarEvent::all_day),
        field("event_type", &CalendarEvent::event_type), field("debtor_id", &CalendarEvent::debtor_id),
        field("data", &CalendarEvent::data), field("created_at", &CalendarEvent::created_at),
        field("updated_at", &CalendarEvent::updated_at));
}

constexpr auto record_table(std::type_identity<UpcomingPayment>)
{
    return describe_record("UpcomingPayment", field("debt_id", &UpcomingPayment::debt_id),
        field("debtor_id", &UpcomingPayment::debtor_id), field("debtor_name", &UpcomingPayment::debtor_name),
        field("debtor_surname", &UpcomingPayment::debtor_surname), field("amount", &UpcomingPayment::amount),
        field("currency", &UpcomingPayment::currency), field("status", &UpcomingPayment::status),
        field("due_date", &UpcomingPayment::due_date));
}

constexpr auto record_table(std::type_identity<UpcomingFollowup>)
{
    return describe_record("UpcomingFollowup", field("action_id", &UpcomingFollowup::action_id),
        field("debtor_id", &UpcomingFollowup::debtor_id), field("debtor_name", &UpcomingFollowup::debtor_name),
        field("debtor_surname", &UpcomingFollowup::debtor_surname), field("type", &UpcomingFollowup::type),
        field("status", &UpcomingFollowup::status), field("due_date", &UpcomingFollowup::due_date));
}

}
