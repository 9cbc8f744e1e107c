import { useEffect, useState } from 'react';
import { api } from '../../api';
import type { Debt } from '../../api/types';
import { Field, FormModal, Input, useSubmit } from '../../components';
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
  const { saving, error, setError, run } = useSubmit();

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
    const fields = {
      debtor_id: debtorId,
      amount: value,
      currency,
      status,
      due_date: dateInputToStored(dueDate),
      description: description === '' ? null : description,
    };
    await run(async () => {
      onSaved(editingId ? await api.updateDebt(editingId, fields) : await api.insertDebt(fields));
    }, 'Failed to save debt');
  };

  return (
    <FormModal
      title={editing ? 'Edit Debt' : 'Add Debt'}
      saving={saving}
      error={error}
      submitLabel={editing ? 'Save Changes' : 'Create Debt'}
      onSubmit={() => void save()}
      onClose={onClose}
    >
      <div className="form-modal__fields">
        <div className="form-modal__row form-modal__row--wide-first">
          <Field htmlFor="debt-amount" label="Amount *">
            <Input
              id="debt-amount"
              type="number"
              step="0.01"
              min="0"
              value={amount}
              onChange={(e) => setAmount(e.target.value)}
            />
          </Field>
          <Field htmlFor="debt-currency" label="Currency">
            <CodeSelect id="debt-currency" value={currency} options={CURRENCIES} onChange={setCurrency} />
          </Field>
        </div>
        <div className="form-modal__row">
          <Field htmlFor="debt-status" label="Status">
            <CodeSelect id="debt-status" value={status} options={DEBT_STATUSES} onChange={setStatus} />
          </Field>
          <Field htmlFor="debt-due-date" label="Due date">
            <Input id="debt-due-date" type="date" value={dueDate} onChange={(e) => setDueDate(e.target.value)} />
          </Field>
        </div>
        <Field htmlFor="debt-description" label="Description">
          <Input id="debt-description" value={description} onChange={(e) => setDescription(e.target.value)} />
        </Field>
      </div>
    </FormModal>
  );
}
