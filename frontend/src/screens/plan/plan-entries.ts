// The calendar's entries from the three range lists: manual events first, then payments, then
// follow-ups. Payments and follow-ups sit on the calendar day of their due date.
import type { CalendarEvent, UpcomingFollowup, UpcomingPayment } from '../../api/types';
import { addLocalDays, formatLocalDate } from '../../lib/dates';

export type PlanEntry =
  | { kind: 'manual'; record: CalendarEvent }
  | { kind: 'payment'; record: UpcomingPayment }
  | { kind: 'followup'; record: UpcomingFollowup };

export interface CalendarEntry {
  id: string;
  title: string;
  start: string;
  end?: string;
  allDay: boolean;
  classNames: string[];
  extendedProps: { entry: PlanEntry };
}

const manualEntry = (e: CalendarEvent): CalendarEntry => ({
  id: `manual-${e.id}`,
  title: e.title,
  start: e.start_date,
  end: e.end_date,
  allDay: e.all_day,
  classNames: ['plan-page__fc-event--manual'],
  extendedProps: { entry: { kind: 'manual', record: e } },
});

const paymentEntry = (p: UpcomingPayment): CalendarEntry => ({
  id: `payment-${p.debt_id}`,
  title: `Payment: ${p.debtor_surname}, ${p.debtor_name}`,
  start: p.due_date.slice(0, 10),
  allDay: true,
  classNames: ['plan-page__fc-event--payment'],
  extendedProps: { entry: { kind: 'payment', record: p } },
});

const followupEntry = (f: UpcomingFollowup): CalendarEntry => ({
  id: `followup-${f.action_id}`,
  title: `${f.type}: ${f.debtor_surname}, ${f.debtor_name}`,
  start: f.due_date.slice(0, 10),
  allDay: true,
  classNames: ['plan-page__fc-event--followup'],
  extendedProps: { entry: { kind: 'followup', record: f } },
});

export function buildEntries(
  events: CalendarEvent[],
  payments: UpcomingPayment[],
  followups: UpcomingFollowup[],
): CalendarEntry[] {
  return [...events.map(manualEntry), ...payments.map(paymentEntry), ...followups.map(followupEntry)];
}

// The dates the month grid shows for the month holding `day`, as the widget lays it out with its
// defaults (weeks from Sunday, always six of them): the first shown day and the day after the last.
export function monthGridRange(day: Date): { start: string; end: string } {
  const first = new Date(day.getFullYear(), day.getMonth(), 1);
  const start = addLocalDays(first, -first.getDay());
  return { start: formatLocalDate(start), end: formatLocalDate(addLocalDays(start, 42)) };
}

export const planViews = [
  { label: 'Month', view: 'dayGridMonth' },
  { label: 'Week', view: 'timeGridWeek' },
  { label: 'Day', view: 'timeGridDay' },
  { label: 'List', view: 'listWeek' },
] as const;

// The day grids draw every entry they are given, hidden ones too, to measure them: thousands on
// one day stall the page for seconds. A grid view gets at most `keep` all-day entries per day
// (enough for the cell and its "+N more" link), in the order of buildEntries; `extra` counts, per
// day, the ones left out, which the link adds to its number. Timed entries get everything. Only
// the entries given are made: a month of a large register has thousands more records than its
// cells show.
export function gridEntries(
  events: CalendarEvent[],
  payments: UpcomingPayment[],
  followups: UpcomingFollowup[],
  keep: number,
): { shown: CalendarEntry[]; extra: Map<string, number> } {
  const perDay = new Map<string, number>();
  const extra = new Map<string, number>();
  const shown: CalendarEntry[] = [];
  const take = <T>(records: T[], allDayOf: (record: T) => string | null, make: (record: T) => CalendarEntry) => {
    for (const record of records) {
      const day = allDayOf(record);
      if (day !== null) {
        const count = (perDay.get(day) ?? 0) + 1;
        perDay.set(day, count);
        if (count > keep) {
          extra.set(day, (extra.get(day) ?? 0) + 1);
          continue;
        }
      }
      shown.push(make(record));
    }
  };
  take(events, (e) => (e.all_day ? e.start_date.slice(0, 10) : null), manualEntry);
  take(payments, (p) => p.due_date.slice(0, 10), paymentEntry);
  take(followups, (f) => f.due_date.slice(0, 10), followupEntry);
  return { shown, extra };
}
