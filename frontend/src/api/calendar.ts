// Calendar commands: manual events and the payments and follow-ups due in a range.
import { call, recordInput } from './call';
import type { CalendarEvent, CalendarEventFields, UpcomingFollowup, UpcomingPayment } from './types';
import { CalendarEventInputRules } from './host-records';

export const calendarEventInput = (fields: CalendarEventFields) => recordInput(fields, CalendarEventInputRules);

export const calendarApi = {
  getCalendarEvents: (startDate: string, endDate: string) =>
    call<CalendarEvent[]>('get_calendar_events', { startDate, endDate }),
  insertCalendarEvent: (fields: CalendarEventFields) =>
    call<CalendarEvent>('insert_calendar_event', { input: calendarEventInput(fields) }),
  updateCalendarEvent: (id: string, fields: CalendarEventFields) =>
    call<CalendarEvent>('update_calendar_event', { id, input: calendarEventInput(fields) }),
  deleteCalendarEvent: (id: string) => call<boolean>('delete_calendar_event', { id }),
  getUpcomingPayments: (startDate: string, endDate: string) =>
    call<UpcomingPayment[]>('get_upcoming_payments', { startDate, endDate }),
  getUpcomingFollowups: (startDate: string, endDate: string) =>
    call<UpcomingFollowup[]>('get_upcoming_followups', { startDate, endDate }),
};
