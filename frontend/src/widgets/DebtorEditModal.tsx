// Adds or edits a debtor's own fields; the debtor's data object goes back unchanged, so an edit
// keeps opt-out flags, collateral and anything else stored there, and so do the debtor's fields
// the form does not show.
import { useState } from 'react';
import { api } from '../api';
import type { Debtor, DebtorFields, Json } from '../api/types';
import { EMPTY_PERSON, FormModal, PersonFields, useSubmit, type PersonInput } from '../components';

export interface DebtorEditModalProps {
  editingId?: string | null;
  initial?: Debtor | null;
  onSaved: (debtor: Debtor) => void;
  onClose: () => void;
}

const objectOrEmpty = (data: Json | undefined): Json =>
  data !== null && typeof data === 'object' && !Array.isArray(data) ? data : {};

// What a save sends: the edited debtor's fields as they are, then the form's own.
export const editedDebtorFields = (initial: Debtor | null | undefined, person: PersonInput, data: Json): DebtorFields => ({
  ...initial,
  ...person,
  data,
});

export function DebtorEditModal({ editingId, initial, onSaved, onClose }: DebtorEditModalProps) {
  const editing = Boolean(editingId);
  const [person, setPerson] = useState(
    editing
      ? { name: initial?.name ?? '', surname: initial?.surname ?? '', email: initial?.email ?? '', phone: initial?.phone ?? '' }
      : EMPTY_PERSON,
  );
  const [data] = useState<Json>(editing ? objectOrEmpty(initial?.data) : {});
  const { saving, error, setError, run } = useSubmit();

  const save = async () => {
    if (person.name.trim() === '' || person.surname.trim() === '') {
      setError('Name and surname are required');
      return;
    }
    await run(async () => {
      const fields = editedDebtorFields(editing ? initial : null, person, data);
      onSaved(editingId ? await api.updateDebtor(editingId, fields) : await api.insertDebtor(fields));
    }, 'Failed to save debtor');
  };

  return (
    <FormModal
      title={editing ? 'Edit Debtor' : 'Add Debtor'}
      saving={saving}
      error={error}
      submitLabel={editing ? 'Save Changes' : 'Create Debtor'}
      onSubmit={() => void save()}
      onClose={onClose}
    >
      <div className="form-modal__fields">
        <PersonFields idPrefix="debtor" value={person} onChange={setPerson} />
      </div>
    </FormModal>
  );
}
