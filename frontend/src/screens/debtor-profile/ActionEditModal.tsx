import { useEffect, useState } from 'react';
import { api } from '../../api';
import type { Action } from '../../api/types';
import { Field, FormModal, Input, Textarea, useSubmit } from '../../components';
import { dateInputToStored, storedToDateInput } from '../../lib/dates';
import { CodeSelect } from './CodeSelect';
import { ACTION_STATUSES, ACTION_TYPES } from './record-options';

export interface ActionEditModalProps {
  debtorId: string;
  editingId?: string | null;
  initial?: Action | null;
  onSaved: (action: Action) => void;
  onClose: () => void;
}

export function ActionEditModal({ debtorId, editingId, initial, onSaved, onClose }: ActionEditModalProps) {
  const editing = Boolean(editingId && initial);
  const [type, setType] = useState('CALL');
  const [status, setStatus] = useState('PENDING');
  const [assignedTo, setAssignedTo] = useState('');
  const [dueDate, setDueDate] = useState('');
  const [description, setDescription] = useState('');
  const { saving, error, setError, run } = useSubmit();

  useEffect(() => {
    const from = editingId && initial ? initial : null;
    setType(from?.type || 'CALL');
    setStatus(from?.status || 'PENDING');
    setAssignedTo(from?.assigned_to ?? '');
    setDueDate(storedToDateInput(from?.due_date));
    setDescription(from?.description ?? '');
    setError('');
  }, [editingId, initial]);

  const save = async () => {
    const fields = {
      debtor_id: debtorId,
      type,
      status,
      assigned_to: assignedTo === '' ? null : assignedTo,
      due_date: dateInputToStored(dueDate),
      description: description === '' ? null : description,
    };
    await run(async () => {
      onSaved(editingId ? await api.updateAction(editingId, fields) : await api.insertAction(fields));
    }, 'Failed to save action');
  };

  return (
    <FormModal
      title={editing ? 'Edit Action' : 'Add Action'}
      saving={saving}
      error={error}
      submitLabel={editing ? 'Save Changes' : 'Create Action'}
      onSubmit={() => void save()}
      onClose={onClose}
    >
      <div className="form-modal__fields">
        <div className="form-modal__row">
          <Field htmlFor="action-type" label="Type">
            <CodeSelect id="action-type" value={type} options={ACTION_TYPES} onChange={setType} />
          </Field>
          <Field htmlFor="action-status" label="Status">
            <CodeSelect id="action-status" value={status} options={ACTION_STATUSES} onChange={setStatus} />
          </Field>
        </div>
        <div className="form-modal__row">
          <Field htmlFor="action-assigned" label="Assigned To">
            <Input
              id="action-assigned"
              placeholder="Leave empty for now"
              value={assignedTo}
              onChange={(e) => setAssignedTo(e.target.value)}
            />
          </Field>
          <Field htmlFor="action-due-date" label="Due date">
            <Input id="action-due-date" type="date" value={dueDate} onChange={(e) => setDueDate(e.target.value)} />
          </Field>
        </div>
        <Field htmlFor="action-description" label="Description">
          <Textarea id="action-description" value={description} onChange={(e) => setDescription(e.target.value)} />
        </Field>
      </div>
    </FormModal>
  );
}
