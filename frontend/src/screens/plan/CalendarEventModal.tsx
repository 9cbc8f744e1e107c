import { useEffect, useRef, useState } from 'react';
import { api } from '../../api/api';
import { screenErrorText } from '../../api/bridge';
import type { CalendarEvent, Debtor } from '../../api/types';
import { Button, ErrorBanner, Input, Label, Modal, Spinner, Textarea } from '../../components';
import { toLocalInputValue } from '../../lib/dates';
import { personLabel } from '../../lib/format';

export interface CalendarEventModalProps {
  editingId: string | null;
  initial: CalendarEvent | null;
  defaultStart: string;
  defaultEnd: string;
  defaultAllDay: boolean;
  onSaved: () => void;
  onClose: () => void;
}

export function CalendarEventModal({
  editingId,
  initial,
  defaultStart,
  defaultEnd,
  defaultAllDay,
  onSaved,
  onClose,
}: CalendarEventModalProps) {
  const editing = Boolean(editingId && initial);
  const [title, setTitle] = useState(initial?.title ?? '');
  const [description, setDescription] = useState(initial?.description ?? '');
  const [start, setStart] = useState(toLocalInputValue(initial ? initial.start_date : defaultStart));
  const [end, setEnd] = useState(toLocalInputValue(initial ? initial.end_date : defaultEnd));
  const [allDay, setAllDay] = useState(initial ? Boolean(initial.all_day) : defaultAllDay);
  const [linked, setLinked] = useState<Debtor | null>(null);
  const [search, setSearch] = useState('');
  const [results, setResults] = useState<Debtor[]>([]);
  const [searching, setSearching] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    const debtorId = initial?.debtor_id;
    if (debtorId) {
      api.getDebtor(debtorId).then(
        (d) => {
          if (open.current && d) setLinked(d);
        },
        () => undefined,
      );
    }
    return () => {
      open.current = false;
    };
  }, [initial]);

  const onSearch = async (text: string) => {
    setSearch(text);
    if (text.trim() === '') {
      setResults([]);
      return;
    }
    setSearching(true);
    setError('');
    try {
      const found = await api.searchDebtors(text);
      if (open.current) setResults(found);
    } catch (err) {
      if (open.current) setError(screenErrorText(err));
    } finally {
      if (open.current) setSearching(false);
    }
  };

  const save = async () => {
    if (title.trim() === '') return setError('Title is required');
    if (start === '') return setError('Start date is required');
    if (end === '') return setError('End date is required');
    setSaving(true);
    setError('');
    const fields = {
      title: title.trim(),
      description: description.trim() === '' ? null : description.trim(),
      start_date: start,
      end_date: end,
      all_day: allDay,
      debtor_id: linked ? linked.id : null,
    };
    try {
      if (editing && editingId) await api.updateCalendarEvent(editingId, fields);
      else await api.insertCalendarEvent(fields);
      onSaved();
    } catch (err) {
      setError(screenErrorText(err));
    } finally {
      if (open.current) setSaving(false);
    }
  };

  const remove = async () => {
    if (!editingId || !window.confirm(`Delete event "${title}"?`)) return;
    setSaving(true);
    setError('');
    try {
      await api.deleteCalendarEvent(editingId);
      onSaved();
    } catch (err) {
      setError(screenErrorText(err));
    } finally {
      if (open.current) setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title={editing ? 'Edit Event' : 'New Event'}
      footer={
        <>
          {editing && (
            <Button variant="danger" onClick={() => void remove()} disabled={saving}>
              Delete
            </Button>
          )}
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={() => void save()} loading={saving}>
            {saving ? 'Saving...' : editing ? 'Update' : 'Create'}
          </Button>
        </>
      }
    >
      <div className="calendar-event-modal">
        <ErrorBanner message={error} />
        <div className="calendar-event-modal__field">
          <Label htmlFor="event-title">Title *</Label>
          <Input id="event-title" placeholder="Event title" value={title} onChange={(e) => setTitle(e.target.value)} />
        </div>
        <div className="calendar-event-modal__field">
          <Label htmlFor="event-description">Description</Label>
          <Textarea
            id="event-description"
            rows={3}
            placeholder="Optional description"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </div>
        <div className="calendar-event-modal__row">
          <div>
            <Label htmlFor="event-start">Start</Label>
            <Input id="event-start" type="datetime-local" value={start} onChange={(e) => setStart(e.target.value)} />
          </div>
          <div>
            <Label htmlFor="event-end">End</Label>
            <Input id="event-end" type="datetime-local" value={end} onChange={(e) => setEnd(e.target.value)} />
          </div>
        </div>
        <label className="calendar-event-modal__check">
          <input type="checkbox" checked={allDay} onChange={(e) => setAllDay(e.target.checked)} />
          All day event
        </label>
        <div className="calendar-event-modal__field">
          <Label htmlFor="event-debtor">Link to debtor (optional)</Label>
          {linked ? (
            <div className="calendar-event-modal__linked">
              <span>{personLabel(linked.surname, linked.name)}</span>
              <button type="button" className="calendar-event-modal__clear" onClick={() => setLinked(null)}>
                Clear
              </button>
            </div>
          ) : (
            <>
              <Input
                id="event-debtor"
                placeholder="Search name, surname, email, phone..."
                value={search}
                onChange={(e) => void onSearch(e.target.value)}
              />
              {searching && (
                <div className="calendar-event-modal__searching">
                  <Spinner size={20} />
                </div>
              )}
              {results.length > 0 && (
                <ul className="calendar-event-modal__results">
                  {results.map((d) => (
                    <li key={d.id}>
                      <button
                        type="button"
                        className="calendar-event-modal__result"
                        onClick={() => {
                          setLinked(d);
                          setResults([]);
                          setSearch('');
                        }}
                      >
                        <span className="calendar-event-modal__result-name">{personLabel(d.surname, d.name)}</span>
                        {d.email && <span className="calendar-event-modal__result-meta">{d.email}</span>}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )}
        </div>
      </div>
    </Modal>
  );
}
