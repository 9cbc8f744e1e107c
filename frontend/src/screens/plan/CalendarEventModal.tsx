import { useEffect, useState } from 'react';
import { api } from '../../api';
import type { CalendarEvent, Debtor } from '../../api/types';
import { Button, Field, FormModal, Input, Label, Textarea, useSubmit } from '../../components';
import { DebtorSearchField, useDebtorSearch } from '../../widgets';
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
  const { saving, error, setError, run, mounted } = useSubmit();
  const search = useDebtorSearch({ setError, mounted });

  useEffect(() => {
    let current = true;
    const debtorId = initial?.debtor_id;
    if (debtorId) {
      api.getDebtor(debtorId).then(
        (d) => {
          if (current && d) setLinked(d);
        },
        () => undefined,
      );
    }
    return () => {
      current = false;
    };
  }, [initial]);

  const save = async () => {
    if (title.trim() === '') return setError('Title is required');
    if (start === '') return setError('Start date is required');
    if (end === '') return setError('End date is required');
    const fields = {
      title: title.trim(),
      description: description.trim() === '' ? null : description.trim(),
      start_date: start,
      end_date: end,
      all_day: allDay,
      debtor_id: linked ? linked.id : null,
    };
    await run(async () => {
      if (editing && editingId) await api.updateCalendarEvent(editingId, fields);
      else await api.insertCalendarEvent(fields);
      onSaved();
    });
  };

  const remove = async () => {
    if (!editingId || !window.confirm(`Delete event "${title}"?`)) return;
    await run(async () => {
      await api.deleteCalendarEvent(editingId);
      onSaved();
    });
  };

  return (
    <FormModal
      title={editing ? 'Edit Event' : 'New Event'}
      saving={saving}
      error={error}
      submitLabel={editing ? 'Update' : 'Create'}
      onSubmit={() => void save()}
      onClose={onClose}
      extraActions={
        editing && (
          <Button variant="danger" onClick={() => void remove()} disabled={saving}>
            Delete
          </Button>
        )
      }
    >
      <div className="calendar-event-modal">
        <Field htmlFor="event-title" label="Title *" className="calendar-event-modal__field">
          <Input id="event-title" placeholder="Event title" value={title} onChange={(e) => setTitle(e.target.value)} />
        </Field>
        <Field htmlFor="event-description" label="Description" className="calendar-event-modal__field">
          <Textarea
            id="event-description"
            rows={3}
            placeholder="Optional description"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </Field>
        <div className="calendar-event-modal__row">
          <Field htmlFor="event-start" label="Start">
            <Input id="event-start" type="datetime-local" value={start} onChange={(e) => setStart(e.target.value)} />
          </Field>
          <Field htmlFor="event-end" label="End">
            <Input id="event-end" type="datetime-local" value={end} onChange={(e) => setEnd(e.target.value)} />
          </Field>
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
            <DebtorSearchField
              block="calendar-event-modal"
              id="event-debtor"
              placeholder="Search name, surname, email, phone..."
              state={search}
              onPick={(d) => {
                setLinked(d);
                search.setResults([]);
                search.setSearch('');
              }}
            />
          )}
        </div>
      </div>
    </FormModal>
  );
}
