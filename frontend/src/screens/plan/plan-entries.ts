// The calendar's entries from the three range lists: manual events first, then payments, then
// follow-ups. Payments and follow-ups sit on the calendar day of their due date.
import type { CalendarEvent, UpcomingFollowup, UpcomingPayment } from '../../api/types';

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

export function buildEntries(
  events: CalendarEvent[],
  payments: UpcomingPayment[],
  followups: UpcomingFollowup[],
): CalendarEntry[] {
  return [
    ...events.map((e) => ({
      id: `manual-${e.id}`,
      title: e.title,
      start: e.start_date,
      end: e.end_date,
      allDay: e.all_day,
      classNames: ['plan-page__fc-event--manual'],
      extendedProps: { entry: { kind: 'manual', record: e } as PlanEntry },
    })),
    ...payments.map((p) => ({
      id: `payment-${p.debt_id}`,
      title: `Payment: ${p.debtor_surname}, ${p.debtor_name}`,
      start: p.due_date.slice(0, 10),
      allDay: true,
      classNames: ['plan-page__fc-event--payment'],
      extendedProps: { entry: { kind: 'payment', record: p } as PlanEntry },
    })),
    ...followups.map((f) => ({
      id: `followup-${f.action_id}`,
      title: `${f.type}: ${f.debtor_surname}, ${f.debtor_name}`,
      start: f.due_date.slice(0, 10),
      allDay: true,
      classNames: ['plan-page__fc-event--followup'],
      extendedProps: { entry: { kind: 'followup', record: f } as PlanEntry },
    })),
  ];
}

export const planViews = [
  { label: 'Month', view: 'dayGridMonth' },
  { label: 'Week', view: 'timeGridWeek' },
  { label: 'Day', view: 'timeGridDay' },
  { label: 'List', view: 'listWeek' },
] as const;

// The day grids draw every entry they are given, hidden ones too, to measure them: thousands on
// one day stall the page for seconds. A grid view gets at most `keep` all-day entries per day
// (enough for the cell and its "+N more" link); `extra` counts, per day, the ones left out, which
// the link adds to its number. Timed entries, and the list view, get everything.
export function limitAllDayPerDay(entries: CalendarEntry[], keep: number): { shown: CalendarEntry[]; extra: Map<string, number> } {
  const perDay = new Map<string, number>();
  const extra = new Map<string, number>();
  const shown: CalendarEntry[] = [];
  for (const entry of entries) {
    if (!entry.allDay) {
      shown.push(entry);
      continue;
    }
    const day = entry.start.slice(0, 10);
    const count = (perDay.get(day) ?? 0) + 1;
    perDay.set(day, count);
    if (count <= keep) shown.push(entry);
    else extra.set(day, (extra.get(day) ?? 0) + 1);
  }
  return { shown, extra };
}
