// Adds or edits a debtor's own fields; the debtor's data object goes back unchanged, so an edit
// keeps opt-out flags, collateral and anything else stored there.
import { useState } from 'react';
import { api } from '../api/api';
import { screenErrorText } from '../api/bridge';
import type { Debtor, Json } from '../api/types';
import { Button } from './Button';
import { ErrorBanner } from './ErrorBanner';
import { Input, Label } from './fields';
import { Modal } from './Modal';

export interface DebtorEditModalProps {
  editingId?: string | null;
  initial?: Debtor | null;
  onSaved: (debtor: Debtor) => void;
  onClose: () => void;
}

const objectOrEmpty = (data: Json | undefined): Json =>
  data !== null && typeof data === 'object' && !Array.isArray(data) ? data : {};

export function DebtorEditModal({ editingId, initial, onSaved, onClose }: DebtorEditModalProps) {
  const editing = Boolean(editingId);
  const [name, setName] = useState(editing ? initial?.name ?? '' : '');
  const [surname, setSurname] = useState(editing ? initial?.surname ?? '' : '');
  const [email, setEmail] = useState(editing ? initial?.email ?? '' : '');
  const [phone, setPhone] = useState(editing ? initial?.phone ?? '' : '');
  const [data] = useState<Json>(editing ? objectOrEmpty(initial?.data) : {});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  const save = async () => {
    if (name.trim() === '' || surname.trim() === '') {
      setError('Name and surname are required');
      return;
    }
    setError('');
    setSaving(true);
    try {
      const fields = { name, surname, email, phone, data };
      const saved = editingId ? await api.updateDebtor(editingId, fields) : await api.insertDebtor(fields);
      onSaved(saved);
    } catch (err) {
      setError(screenErrorText(err, 'Failed to save debtor'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title={editing ? 'Edit Debtor' : 'Add Debtor'}
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? 'Saving...' : editing ? 'Save Changes' : 'Create Debtor'}
          </Button>
        </>
      }
    >
      {error !== '' && (
        <div className="debtor-edit-modal__error">
          <ErrorBanner message={error} />
        </div>
      )}
      <div className="debtor-edit-modal__fields">
        <div>
          <Label htmlFor="debtor-name">Name *</Label>
          <Input id="debtor-name" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div>
          <Label htmlFor="debtor-surname">Surname *</Label>
          <Input id="debtor-surname" value={surname} onChange={(e) => setSurname(e.target.value)} />
        </div>
        <div>
          <Label htmlFor="debtor-email">Email</Label>
          <Input id="debtor-email" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
        </div>
        <div>
          <Label htmlFor="debtor-phone">Phone</Label>
          <Input id="debtor-phone" value={phone} onChange={(e) => setPhone(e.target.value)} />
        </div>
      </div>
    </Modal>
  );
}
