import { useState } from 'react';
import { api } from '../../api';
import type { Debtor, JsonObject } from '../../api/types';
import { EMPTY_PERSON, Field, FormModal, Input, Label, PersonFields, useSubmit } from '../../components';
import { DebtorSearchField, useDebtorSearch } from '../../widgets';
import { personLabel } from '../../lib/format';
import { collateralValue, storedCollateral, withCollateral } from './relation-rules';

export interface RelationEditModalProps {
  debtorId: string;
  role: 'GUARANTOR' | 'PLEDGER';
  onSaved: () => void;
  onClose: () => void;
}

export function RelationEditModal({ debtorId, role, onSaved, onClose }: RelationEditModalProps) {
  const [mode, setMode] = useState<'create' | 'link'>('create');
  const [person, setPerson] = useState(EMPTY_PERSON);
  const [collateralType, setCollateralType] = useState('');
  const [collateralDescription, setCollateralDescription] = useState('');
  const [picked, setPicked] = useState<Debtor | null>(null);
  const { saving, error, setError, run, mounted } = useSubmit();
  const search = useDebtorSearch({ excludeId: debtorId, setError, mounted });
  const roleWord = role === 'GUARANTOR' ? 'Guarantor' : 'Pledger';

  const pick = (debtor: Debtor) => {
    setPicked(debtor);
    search.setResults([]);
    search.setSearch(personLabel(debtor.surname, debtor.name));
    if (role === 'PLEDGER') {
      const stored = storedCollateral(debtor.data);
      if (stored) {
        setCollateralType(stored.type ?? '');
        setCollateralDescription(stored.description ?? '');
      }
    }
  };

  const save = async () => {
    if (mode === 'create') {
      if (person.name.trim() === '' || person.surname.trim() === '') {
        setError('Name and surname are required');
        return;
      }
    } else {
      if (!picked) {
        setError('Select a debtor to link');
        return;
      }
      if (picked.id === debtorId) {
        setError('Cannot create a relation to the same debtor');
        return;
      }
    }
    const collateral = collateralValue(role, collateralType, collateralDescription);
    await run(async () => {
      let relatedId: string;
      if (mode === 'create') {
        const data: JsonObject = collateral ? { collateral: { ...collateral } } : {};
        const created = await api.insertRelatedDebtor(
          {
            name: person.name.trim(),
            surname: person.surname.trim(),
            email: person.email.trim() === '' ? null : person.email.trim(),
            phone: person.phone.trim() === '' ? null : person.phone.trim(),
            data,
          },
          role,
        );
        relatedId = created.id;
      } else {
        const linked = picked!;
        relatedId = linked.id;
        if (collateral) await api.updateDebtor(linked.id, withCollateral(linked, collateral));
      }
      await api.insertDebtorRelation({ debtor_id: debtorId, related_debtor_id: relatedId, relation_type: role });
      onSaved();
    });
  };

  return (
    <FormModal
      title={`Add ${roleWord}`}
      saving={saving}
      error={error}
      submitLabel={mode === 'create' ? `Create ${roleWord}` : 'Link Person'}
      onSubmit={() => void save()}
      onClose={onClose}
    >
      <div className="relation-edit-modal__mode">
        <label className="relation-edit-modal__mode-option">
          <input
            type="radio"
            name="relation-mode"
            checked={mode === 'create'}
            onChange={() => setMode('create')}
          />
          Create new person
        </label>
        <label className="relation-edit-modal__mode-option">
          <input type="radio" name="relation-mode" checked={mode === 'link'} onChange={() => setMode('link')} />
          Link existing debtor
        </label>
      </div>
      <div className="form-modal__fields">
        {mode === 'create' ? (
          <PersonFields idPrefix="relation" value={person} onChange={setPerson} />
        ) : (
          <div className="relation-edit-modal__link">
            <Label htmlFor="relation-search">Search debtor</Label>
            <DebtorSearchField
              block="relation-edit-modal"
              id="relation-search"
              placeholder="Name, surname, email, phone..."
              state={search}
              onPick={pick}
            />
            {picked && (
              <p className="relation-edit-modal__picked">
                Selected: <strong>{personLabel(picked.surname, picked.name)}</strong>
              </p>
            )}
          </div>
        )}
        {role === 'PLEDGER' && (
          <>
            <Field htmlFor="relation-collateral-type" label="Collateral type">
              <Input
                id="relation-collateral-type"
                placeholder="Car, house, jewelry..."
                value={collateralType}
                onChange={(e) => setCollateralType(e.target.value)}
              />
            </Field>
            <Field htmlFor="relation-collateral-description" label="Collateral description">
              <Input
                id="relation-collateral-description"
                value={collateralDescription}
                onChange={(e) => setCollateralDescription(e.target.value)}
              />
            </Field>
          </>
        )}
      </div>
    </FormModal>
  );
}
