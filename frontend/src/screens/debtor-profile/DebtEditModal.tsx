import { useEffect, useState } from 'react';
import { api } from '../../api/api';
import { screenErrorText } from '../../api/bridge';
import type { Debt } from '../../api/types';
import { Button, ErrorBanner, Input, Label, Modal } from '../../components';
import { dateInputToStored, storedToDateInput } from '../../lib/dates';
import { parseAmount } from '../../lib/format';
import { CodeSelect } from './CodeSelect';
import { CURRENCIES, DEBT_STATUSES } from './record-options';

export interface DebtEditModalProps {
  debtorId: string;
  editingId?: string | null;
  initial?: Debt | null;
  onSaved: (debt: Debt) => void;
  onClose: () => void;
}

export function DebtEditModal({ debtorId, editingId, initial, onSaved, onClose }: DebtEditModalProps) {
  const editing = Boolean(editingId && initial);
  const [amount, setAmount] = useState('');
  const [currency, setCurrency] = useState('USD');
  const [status, setStatus] = useState('ACTIVE');
  const [dueDate, setDueDate] = useState('');
  const [description, setDescription] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    const from = editingId && initial ? initial : null;
    setAmount(from && from.amount !== null && from.amount !== undefined ? String(from.amount) : '');
    setCurrency(from?.currency || 'USD');
    setStatus(from?.status || 'ACTIVE');
    setDueDate(storedToDateInput(from?.due_date));
    setDescription(from?.description ?? '');
    setError('');
  }, [editingId, initial]);

  const save = async () => {
    const value = parseAmount(amount);
    if (value === null) {
      setError('Amount must be a non-negative number');
      return;
    }
    setSaving(true);
    setError('');
    const fields = {
      debtor_id: debtorId,
      amount: value,
      currency,
      status,
      due_date: dateInputToStored(dueDate),
      description: description === '' ? null : description,
    };
    try {
      onSaved(editingId ? await api.updateDebt(editingId, fields) : await api.insertDebt(fields));
    } catch (err) {
      setError(screenErrorText(err, 'Failed to save debt'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title={editing ? 'Edit Debt' : 'Add Debt'}
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? 'Saving...' : editing ? 'Save Changes' : 'Create Debt'}
          </Button>
        </>
      }
    >
      {error !== '' && (
        <div className="debt-edit-modal__error">
          <ErrorBanner message={error} />
        </div>
      )}
      <div className="debt-edit-modal__fields">
        <div className="debt-edit-modal__row debt-edit-modal__row--amount">
          <div>
            <Label htmlFor="debt-amount">Amount *</Label>
            <Input
              id="debt-amount"
              type="number"
              step="0.01"
              min="0"
              value={amount}
              onChange={(e) => setAmount(e.target.value)}
            />
          </div>
          <div>
            <Label htmlFor="debt-currency">Currency</Label>
            <CodeSelect id="debt-currency" value={currency} options={CURRENCIES} onChange={setCurrency} />
          </div>
        </div>
        <div className="debt-edit-modal__row debt-edit-modal__row--status">
          <div>
            <Label htmlFor="debt-status">Status</Label>
            <CodeSelect id="debt-status" value={status} options={DEBT_STATUSES} onChange={setStatus} />
          </div>
          <div>
            <Label htmlFor="debt-due-date">Due date</Label>
            <Input id="debt-due-date" type="date" value={dueDate} onChange={(e) => setDueDate(e.target.value)} />
          </div>
        </div>
        <div>
          <Label htmlFor="debt-description">Description</Label>
          <Input id="debt-description" value={description} onChange={(e) => setDescription(e.target.value)} />
        </div>
      </div>
    </Modal>
  );
}
