// calendar_tables: the IPC tables of calendar events and of the calendar's derived items
// (upcoming payments and follow-ups).
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "records/calendar.h"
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

static_assert(input_names_content_columns<CalendarEventInput, CALENDAR_EVENT_COLUMNS>());

constexpr auto record_table(std::type_identity<CalendarEvent>)
{
    return describe_columns<CALENDAR_EVENT_COLUMNS>("CalendarEvent");
}

constexpr auto record_table(std::type_identity<UpcomingPayment>)
{
    return describe_columns<UPCOMING_PAYMENT_COLUMNS>("UpcomingPayment");
}

constexpr auto record_table(std::type_identity<UpcomingFollowup>)
{
    return describe_columns<UPCOMING_FOLLOWUP_COLUMNS>("UpcomingFollowup");
}

}
