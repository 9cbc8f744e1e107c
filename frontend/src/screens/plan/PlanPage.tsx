import './plan-page.css';
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import FullCalendar from '@fullcalendar/react';
import type { DatesSetArg, DateSelectArg, EventClickArg, MoreLinkArg } from '@fullcalendar/core';
import dayGridPlugin from '@fullcalendar/daygrid';
import timeGridPlugin from '@fullcalendar/timegrid';
import listPlugin from '@fullcalendar/list';
import interactionPlugin from '@fullcalendar/interaction';
import { Plus } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import type { CalendarEvent, UpcomingFollowup, UpcomingPayment } from '../../api/types';
import { Badge, Button, Card, ErrorBanner, useFormRequest, useMounted, useRowWindow } from '../../components';
import { actionStatusVariant, paymentStatusVariant } from '../../lib/badges';
import { addLocalDays, formatDueDate, formatLocalDate, formatLocalDateTime } from '../../lib/dates';
import { formatAmount, personLabel } from '../../lib/format';
import { CalendarEventModal } from './CalendarEventModal';
import { buildEntries, gridEntries, monthGridRange, planViews, type PlanEntry } from './plan-entries';

// Entries a day cell of the month grid shows; the rest are behind the widget's "+N more" link. The
// grid as a whole follows its content, a day never does: with a count the widget keeps every cell
// to it (its "fit the cell" setting lets a cell grow when the grid has no fixed height).
const DAY_MAX_ENTRIES = 3;

// All-day entries per day that the grid views are given: the widget draws (and measures) every
// entry it has, hidden ones too, so a day gets the ones its cell shows and one more, which makes the
// widget draw its link. A day with more leads its link to the list of its week.
const DAY_GIVEN_ENTRIES = DAY_MAX_ENTRIES + 1;

// The widget's link counts the entries it was given and hides; its text adds the ones left out for
// its day (see gridEntries), which it finds from the day cell it sits in. The text is an
// element of the widget's own, set at each drawing of the link once the drawing is in the page
// (a new link is not in its cell yet when it is made): a component of the page there would make
// the widget draw the whole month again for every link.
function moreLinkText(leftOut: { current: Map<string, number> }) {
  return (arg: { num: number }, h: (tag: string, props: object) => unknown) =>
    h('span', {
      ref: (span: HTMLSpanElement | null) => {
        if (!span) return;
        queueMicrotask(() => {
          const day = span.closest<HTMLElement>('[data-date]')?.dataset.date ?? '';
          span.textContent = `+${arg.num + (leftOut.current.get(day) ?? 0)} more`;
        });
      },
    });
}

// The widget's link is an anchor without an address that opens a box and says so with
// aria-expanded, which only a button may carry: it is announced as the button it works as.
const markMoreLinkButton = ({ el }: { el: HTMLElement }) => el.setAttribute('role', 'button');

// How long the calendar waits for its first month's reads before it is drawn without them.
const WIDGET_WAIT_MS = 1000;

const PLUGINS = [dayGridPlugin, timeGridPlugin, listPlugin, interactionPlugin];

type RangeLists = [CalendarEvent[], UpcomingPayment[], UpcomingFollowup[]];

const readRange = (startDate: string, endDate: string): Promise<RangeLists> =>
  Promise.all([
    api.getCalendarEvents(startDate, endDate),
    api.getUpcomingPayments(startDate, endDate),
    api.getUpcomingFollowups(startDate, endDate),
  ]);

interface ModalRequest {
  editingId: string | null;
  initial: CalendarEvent | null;
  defaultStart: string;
  defaultEnd: string;
  defaultAllDay: boolean;
}

export function PlanPage() {
  const navigate = useNavigate();
  const calendarRef = useRef<FullCalendar>(null);
  const alive = useMounted();
  const [view, setView] = useState<string>('dayGridMonth');
  const [error, setError] = useState('');
  const [events, setEvents] = useState<CalendarEvent[]>([]);
  const [rangePayments, setRangePayments] = useState<UpcomingPayment[]>([]);
  const [rangeFollowups, setRangeFollowups] = useState<UpcomingFollowup[]>([]);
  const [nextPayments, setNextPayments] = useState<UpcomingPayment[]>([]);
  const [nextFollowups, setNextFollowups] = useState<UpcomingFollowup[]>([]);
  const [listsLoading, setListsLoading] = useState(true);
  const [listsFailed, setListsFailed] = useState(false);
  // The widget draws no toolbar of its own: the screen names the month, week or day on show.
  const [period, setPeriod] = useState('');
  const [modal, setModal, closeModal] = useFormRequest<ModalRequest>();

  // The month the widget opens on is read before the widget is drawn, and the widget is drawn
  // once, with that month's entries: drawn first, it holds the page's thread while the replies wait
  // for it and then draws itself again. Its first range report takes these reads when it names the
  // same dates. A host busy with a long command does not keep the calendar away for long.
  const firstReads = useRef<{ start: string; end: string; reads: Promise<RangeLists> } | null>(null);
  const [widgetShown, setWidgetShown] = useState(false);

  const loadRange = useCallback(async (startDate: string, endDate: string) => {
    const first = firstReads.current;
    firstReads.current = null;
    const reads = first && first.start === startDate && first.end === endDate ? first.reads : readRange(startDate, endDate);
    try {
      const [e, p, f] = await reads;
      if (!alive.current) return;
      setEvents(e);
      setRangePayments(p);
      setRangeFollowups(f);
      setError('');
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
  }, []);

  // Before the page is painted, so the reads go out with the click's frame.
  useLayoutEffect(() => {
    const month = monthGridRange(new Date());
    const reads = readRange(month.start, month.end);
    firstReads.current = { ...month, reads };
    let shown = false;
    const showWidget = () => {
      shown = true;
      if (alive.current) setWidgetShown(true);
    };
    const waiting = setTimeout(showWidget, WIDGET_WAIT_MS);
    reads
      .then(([e, p, f]) => {
        // A widget drawn without them takes them through its range report, as any later range.
        if (shown || !alive.current) return;
        setEvents(e);
        setRangePayments(p);
        setRangeFollowups(f);
      })
      // A failure is shown by the range report that takes these reads.
      .catch(() => undefined)
      .finally(() => {
        clearTimeout(waiting);
        showWidget();
      });
    const today = new Date();
    const start = formatLocalDate(today);
    const end = formatLocalDate(addLocalDays(today, 30));
    setListsLoading(true);
    Promise.all([api.getUpcomingPayments(start, end), api.getUpcomingFollowups(start, end)])
      .then(([p, f]) => {
        if (!alive.current) return;
        setNextPayments(p);
        setNextFollowups(f);
      })
      .catch((err) => {
        if (!alive.current) return;
        setListsFailed(true);
        setError(errorText(err));
      })
      .finally(() => alive.current && setListsLoading(false));
    return () => clearTimeout(waiting);
  }, []);

  const entries = useMemo(
    () =>
      view === 'listWeek'
        ? { shown: buildEntries(events, rangePayments, rangeFollowups), extra: new Map<string, number>() }
        : gridEntries(events, rangePayments, rangeFollowups, DAY_GIVEN_ENTRIES),
    [events, rangePayments, rangeFollowups, view],
  );

  // What the widget's links add, as of this render (the widget draws them within it).
  const leftOut = useRef(entries.extra);
  leftOut.current = entries.extra;
  const moreLinkContent = useMemo(() => moreLinkText(leftOut), []);

  const calendarApi = () => calendarRef.current?.getApi();

  const onDatesSet = (arg: DatesSetArg) => {
    setPeriod(arg.view.title);
    setView(arg.view.type);
    void loadRange(formatLocalDate(arg.start), formatLocalDate(arg.end));
  };

  const reloadVisible = () => {
    const cal = calendarApi();
    if (!cal) return;
    void loadRange(formatLocalDate(cal.view.activeStart), formatLocalDate(cal.view.activeEnd));
  };

  const newEvent = () => {
    const start = new Date();
    start.setMinutes(0, 0, 0);
    const end = new Date(start.getTime() + 60 * 60 * 1000);
    setModal({
      editingId: null,
      initial: null,
      defaultStart: formatLocalDateTime(start),
      defaultEnd: formatLocalDateTime(end),
      defaultAllDay: false,
    });
  };

  const onSelect = (arg: DateSelectArg) => {
    if (arg.allDay) {
      const d = formatLocalDate(arg.start);
      setModal({ editingId: null, initial: null, defaultStart: `${d}T00:00`, defaultEnd: `${d}T23:59`, defaultAllDay: true });
    } else {
      setModal({
        editingId: null,
        initial: null,
        defaultStart: formatLocalDateTime(arg.start),
        defaultEnd: formatLocalDateTime(arg.end),
        defaultAllDay: false,
      });
    }
  };

  const onEventClick = (arg: EventClickArg) => {
    const entry = arg.event.extendedProps.entry as PlanEntry | undefined;
    if (!entry) return;
    if (entry.kind === 'manual') {
      setModal({ editingId: entry.record.id, initial: entry.record, defaultStart: '', defaultEnd: '', defaultAllDay: false });
    } else {
      navigate(`/debtors/${entry.record.debtor_id}`);
    }
  };

  // A day with entries left out shows them all in the list of its week; any other day opens the
  // widget's own box of the day's entries.
  const onMoreLinkClick = (arg: MoreLinkArg) => (entries.extra.has(formatLocalDate(arg.date)) ? 'listWeek' : 'popover');

  // The widget takes every new option as a change and draws the whole calendar again: it is given
  // the same callbacks at every render of the page, which call the latest handlers.
  const handlers = useRef({ onSelect, onEventClick, onDatesSet, onMoreLinkClick });
  handlers.current = { onSelect, onEventClick, onDatesSet, onMoreLinkClick };
  const calendarCallbacks = useMemo(
    () => ({
      select: (arg: DateSelectArg) => handlers.current.onSelect(arg),
      eventClick: (arg: EventClickArg) => handlers.current.onEventClick(arg),
      datesSet: (arg: DatesSetArg) => handlers.current.onDatesSet(arg),
      moreLinkClick: (arg: MoreLinkArg) => handlers.current.onMoreLinkClick(arg),
    }),
    [],
  );

  const changeView = (next: string) => {
    const cal = calendarApi();
    if (!cal) return;
    cal.changeView(next);
    setView(next);
  };

  return (
    <div className="plan-page">
      <div className="page-header plan-page__header">
        <p className="page-subtitle">Manual events, upcoming payments, and follow-ups.</p>
        <Button onClick={newEvent}>
          <Plus size={16} />
          New Event
        </Button>
      </div>
      <ErrorBanner message={error} />
      <div className="plan-page__toolbar">
        <div className="plan-page__views">
          {planViews.map((v) => (
            <button
              key={v.view}
              type="button"
              className={v.view === view ? 'plan-page__view-btn plan-page__view-btn--active' : 'plan-page__view-btn'}
              onClick={() => changeView(v.view)}
            >
              {v.label}
            </button>
          ))}
        </div>
        <h2 className="plan-page__period" aria-live="polite">
          {period}
        </h2>
        <div className="plan-page__nav">
          <button type="button" className="plan-page__nav-btn" onClick={() => calendarApi()?.prev()}>
            Prev
          </button>
          <button type="button" className="plan-page__nav-btn" onClick={() => calendarApi()?.today()}>
            Today
          </button>
          <button type="button" className="plan-page__nav-btn" onClick={() => calendarApi()?.next()}>
            Next
          </button>
        </div>
      </div>
      <div className="plan-page__calendar-wrap">
        {widgetShown && (
          <FullCalendar
            ref={calendarRef}
            plugins={PLUGINS}
            initialView="dayGridMonth"
            headerToolbar={false}
            events={entries.shown}
            selectable
            selectMirror
            dayMaxEvents={DAY_MAX_ENTRIES}
            moreLinkContent={moreLinkContent}
            moreLinkClick={calendarCallbacks.moreLinkClick}
            moreLinkDidMount={markMoreLinkButton}
            height="auto"
            select={calendarCallbacks.select}
            eventClick={calendarCallbacks.eventClick}
            datesSet={calendarCallbacks.datesSet}
          />
        )}
      </div>
      <div className="plan-page__cards">
        <Card className="plan-page__card">
          <div className="plan-page__card-header">
            <h2 className="card__heading plan-page__card-title">Upcoming Payments</h2>
            <span className="plan-page__card-subtitle">Next 30 days</span>
          </div>
          {listsLoading ? (
            <p className="plan-page__muted">Loading...</p>
          ) : listsFailed ? (
            <NotLoaded showing={error !== ''} />
          ) : nextPayments.length === 0 ? (
            <p className="plan-page__muted">No payments due in the next 30 days.</p>
          ) : (
            <WindowedRows
              items={nextPayments}
              keyOf={(p) => p.debt_id}
              render={(p) => (
                <>
                  <button type="button" className="record-link plan-page__debtor-link" onClick={() => navigate(`/debtors/${p.debtor_id}`)}>
                    {personLabel(p.debtor_surname, p.debtor_name)}
                  </button>
                  <span className="plan-page__amount">
                    {formatAmount(p.amount)} {p.currency}
                  </span>
                  <Badge variant={paymentStatusVariant(p.status)}>{p.status}</Badge>
                  <span className="plan-page__date">{formatDueDate(p.due_date)}</span>
                </>
              )}
            />
          )}
        </Card>
        <Card className="plan-page__card">
          <div className="plan-page__card-header">
            <h2 className="card__heading plan-page__card-title">Upcoming Follow-ups</h2>
            <span className="plan-page__card-subtitle">Next 30 days</span>
          </div>
          {listsLoading ? (
            <p className="plan-page__muted">Loading...</p>
          ) : listsFailed ? (
            <NotLoaded showing={error !== ''} />
          ) : nextFollowups.length === 0 ? (
            <p className="plan-page__muted">No follow-ups due in the next 30 days.</p>
          ) : (
            <WindowedRows
              items={nextFollowups}
              keyOf={(f) => f.action_id}
              render={(f) => (
                <>
                  <button type="button" className="record-link plan-page__debtor-link" onClick={() => navigate(`/debtors/${f.debtor_id}`)}>
                    {personLabel(f.debtor_surname, f.debtor_name)}
                  </button>
                  <Badge variant="accent">{f.type}</Badge>
                  <Badge variant={actionStatusVariant(f.status)}>{f.status}</Badge>
                  <span className="plan-page__date">{formatDueDate(f.due_date)}</span>
                </>
              )}
            />
          )}
        </Card>
      </div>
      {modal && (
        <CalendarEventModal
          key={modal.opening}
          editingId={modal.editingId}
          initial={modal.initial}
          defaultStart={modal.defaultStart}
          defaultEnd={modal.defaultEnd}
          defaultAllDay={modal.defaultAllDay}
          onClose={closeModal}
          onSaved={() => {
            closeModal();
            reloadVisible();
          }}
        />
      )}
    </div>
  );
}

// The next-30-days lists could not be read: say nothing while the page error explains it, and no
// "nothing due" claim once a later read has cleared that error.
function NotLoaded({ showing }: { showing: boolean }) {
  return showing ? null : <p className="plan-page__muted">Not loaded. Open the Plan again to retry.</p>;
}

// A next-30-days list: thousands fall due in a month of a large register, so only the rows in view
// of the list's own scroll box are in the page.
function WindowedRows<T>({ items, keyOf, render }: { items: T[]; keyOf: (item: T) => string; render: (item: T) => ReactNode }) {
  const rows = useRowWindow(items.length, 45);
  const { containerRef, bodyRef } = rows;
  const listRef = useCallback(
    (element: HTMLDivElement | null) => {
      containerRef(element);
      bodyRef(element);
    },
    [containerRef, bodyRef],
  );
  return (
    <div className="plan-page__rows" ref={listRef}>
      {rows.topSpace > 0 && <div className="plan-page__spacer" aria-hidden="true" style={{ height: rows.topSpace }} />}
      {items.slice(rows.start, rows.end).map((item, offset) => (
        <div className="plan-page__row" key={keyOf(item)} data-row={rows.start + offset}>
          {render(item)}
        </div>
      ))}
      {rows.bottomSpace > 0 && <div className="plan-page__spacer" aria-hidden="true" style={{ height: rows.bottomSpace }} />}
    </div>
  );
}
