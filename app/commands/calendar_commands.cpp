// calendar_commands: the Plan screen's calendar events of the signed-in organization and the
// calendar's derived items (debts falling due, actions to follow up) in a date range. The range
// bounds reach the operations as sent: they compare them with the stored dates as text.
#include "app/ipc/command_templates.h"
#include "app/ipc/tables/calendar_tables.h"
#include "records/calendar.h"

#include <string>

namespace tarnu {

void register_calendar_commands(Dispatcher& dispatcher)
{
    using Org = std::string const&;
    using Text = std::string const&;

    dispatcher.add("get_calendar_events",
        org_connection_command(
            args(text("startDate"), text("endDate")), [](Connection& db, Org organization_id, Text start, Text end) {
                return get_calendar_events(db, organization_id, start, end);
            }));
    dispatcher.add("insert_calendar_event",
        org_connection_command(args(record<CalendarEventInput>("input")),
            [](Connection& db, Org organization_id, CalendarEventInput const& input) {
                return insert_calendar_event(db, organization_id, input);
            }));
    dispatcher.add("update_calendar_event",
        org_connection_command(args(text("id"), record<CalendarEventInput>("input")),
            [](Connection& db, Org organization_id, Text id, CalendarEventInput const& input) {
                return update_calendar_event(db, organization_id, id, input);
            }));
    dispatcher.add("delete_calendar_event",
        org_connection_command(args(text("id")), [](Connection& db, Org organization_id, Text id) {
            return delete_calendar_event(db, organization_id, id);
        }));
    dispatcher.add("get_upcoming_payments",
        org_connection_command(
            args(text("startDate"), text("endDate")), [](Connection& db, Org organization_id, Text start, Text end) {
                return get_upcoming_payments(db, organization_id, start, end);
            }));
    dispatcher.add("get_upcoming_followups",
        org_connection_command(
            args(text("startDate"), text("endDate")), [](Connection& db, Org organization_id, Text start, Text end) {
                return get_upcoming_followups(db, organization_id, start, end);
            }));
}

}
