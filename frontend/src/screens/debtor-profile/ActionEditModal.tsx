import { useEffect, useState } from 'react';
import { api } from '../../api/api';
import { screenErrorText } from '../../api/bridge';
import type { Action } from '../../api/types';
import { Button, ErrorBanner, Input, Label, Modal, Textarea } from '../../components';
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
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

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
    setSaving(true);
    setError('');
    const fields = {
      debtor_id: debtorId,
      type,
      status,
      assigned_to: assignedTo === '' ? null : assignedTo,
      due_date: dateInputToStored(dueDate),
      description: description === '' ? null : description,
    };
    try {
      onSaved(editingId ? await api.updateAction(editingId, fields) : await api.insertAction(fields));
    } catch (err) {
      setError(screenErrorText(err, 'Failed to save action'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title={editing ? 'Edit Action' : 'Add Action'}
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? 'Saving...' : editing ? 'Save Changes' : 'Create Action'}
          </Button>
        </>
      }
    >
      {error !== '' && (
        <div className="action-edit-modal__error">
          <ErrorBanner message={error} />
        </div>
      )}
      <div className="action-edit-modal__fields">
        <div className="action-edit-modal__row">
          <div>
            <Label htmlFor="action-type">Type</Label>
            <CodeSelect id="action-type" value={type} options={ACTION_TYPES} onChange={setType} />
          </div>
          <div>
            <Label htmlFor="action-status">Status</Label>
            <CodeSelect id="action-status" value={status} options={ACTION_STATUSES} onChange={setStatus} />
          </div>
        </div>
        <div className="action-edit-modal__row">
          <div>
            <Label htmlFor="action-assigned">Assigned To</Label>
            <Input
              id="action-assigned"
              placeholder="Leave empty for now"
              value={assignedTo}
              onChange={(e) => setAssignedTo(e.target.value)}
            />
          </div>
          <div>
            <Label htmlFor="action-due-date">Due date</Label>
            <Input id="action-due-date" type="date" value={dueDate} onChange={(e) => setDueDate(e.target.value)} />
          </div>
        </div>
        <div>
          <Label htmlFor="action-description">Description</Label>
          <Textarea id="action-description" value={description} onChange={(e) => setDescription(e.target.value)} />
        </div>
      </div>
    </Modal>
  );
}
