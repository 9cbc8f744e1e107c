import { useState } from 'react';
import { api } from '../../api/api';
import { screenErrorText } from '../../api/bridge';
import type { Debtor, JsonObject } from '../../api/types';
import { Button, ErrorBanner, Input, Label, Modal, Spinner } from '../../components';
import { personLabel } from '../../lib/format';
import { asObject, collateralValue, storedCollateral } from './relation-rules';

export interface RelationEditModalProps {
  debtorId: string;
  role: 'GUARANTOR' | 'PLEDGER';
  onSaved: () => void;
  onClose: () => void;
}

export function RelationEditModal({ debtorId, role, onSaved, onClose }: RelationEditModalProps) {
  const [mode, setMode] = useState<'create' | 'link'>('create');
  const [name, setName] = useState('');
  const [surname, setSurname] = useState('');
  const [email, setEmail] = useState('');
  const [phone, setPhone] = useState('');
  const [collateralType, setCollateralType] = useState('');
  const [collateralDescription, setCollateralDescription] = useState('');
  const [search, setSearch] = useState('');
  const [results, setResults] = useState<Debtor[]>([]);
  const [searching, setSearching] = useState(false);
  const [picked, setPicked] = useState<Debtor | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const roleWord = role === 'GUARANTOR' ? 'Guarantor' : 'Pledger';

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
      setResults(found.filter((d) => d.id !== debtorId));
    } catch (err) {
      setError(screenErrorText(err));
    } finally {
      setSearching(false);
    }
  };

  const pick = (debtor: Debtor) => {
    setPicked(debtor);
    setResults([]);
    setSearch(personLabel(debtor.surname, debtor.name));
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
      if (name.trim() === '' || surname.trim() === '') {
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
    setSaving(true);
    setError('');
    const collateral = collateralValue(role, collateralType, collateralDescription);
    try {
      let relatedId: string;
      if (mode === 'create') {
        const data: JsonObject = collateral ? { collateral: { ...collateral } } : {};
        const created = await api.insertRelatedDebtor(
          {
            name: name.trim(),
            surname: surname.trim(),
            email: email.trim() === '' ? null : email.trim(),
            phone: phone.trim() === '' ? null : phone.trim(),
            data,
          },
          role,
        );
        relatedId = created.id;
      } else {
        const linked = picked!;
        relatedId = linked.id;
        if (collateral) {
          const data = { ...(asObject(linked.data) ?? {}), collateral: { ...collateral } };
          await api.updateDebtor(linked.id, {
            name: linked.name,
            surname: linked.surname,
            email: linked.email,
            phone: linked.phone,
            data,
          });
        }
      }
      await api.insertDebtorRelation({ debtor_id: debtorId, related_debtor_id: relatedId, relation_type: role });
      onSaved();
    } catch (err) {
      setError(screenErrorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title={`Add ${roleWord}`}
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? 'Saving...' : mode === 'create' ? `Create ${roleWord}` : 'Link Person'}
          </Button>
        </>
      }
    >
      {error !== '' && (
        <div className="relation-edit-modal__error">
          <ErrorBanner message={error} />
        </div>
      )}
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
      <div className="relation-edit-modal__fields">
        {mode === 'create' ? (
          <>
            <div>
              <Label htmlFor="relation-name">Name *</Label>
              <Input id="relation-name" value={name} onChange={(e) => setName(e.target.value)} />
            </div>
            <div>
              <Label htmlFor="relation-surname">Surname *</Label>
              <Input id="relation-surname" value={surname} onChange={(e) => setSurname(e.target.value)} />
            </div>
            <div>
              <Label htmlFor="relation-email">Email</Label>
              <Input id="relation-email" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
            </div>
            <div>
              <Label htmlFor="relation-phone">Phone</Label>
              <Input id="relation-phone" value={phone} onChange={(e) => setPhone(e.target.value)} />
            </div>
          </>
        ) : (
          <div className="relation-edit-modal__link">
            <Label htmlFor="relation-search">Search debtor</Label>
            <Input
              id="relation-search"
              placeholder="Name, surname, email, phone..."
              value={search}
              onChange={(e) => void onSearch(e.target.value)}
            />
            {searching && (
              <div className="relation-edit-modal__searching">
                <Spinner size={20} />
              </div>
            )}
            {results.length > 0 && (
              <ul className="relation-edit-modal__results">
                {results.map((d) => (
                  <li key={d.id}>
                    <button type="button" className="relation-edit-modal__result" onClick={() => pick(d)}>
                      <span className="relation-edit-modal__result-name">{personLabel(d.surname, d.name)}</span>
                      {d.email && <span className="relation-edit-modal__result-meta">{d.email}</span>}
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {picked && (
              <p className="relation-edit-modal__picked">
                Selected: <strong>{personLabel(picked.surname, picked.name)}</strong>
              </p>
            )}
          </div>
        )}
        {role === 'PLEDGER' && (
          <>
            <div>
              <Label htmlFor="relation-collateral-type">Collateral type</Label>
              <Input
                id="relation-collateral-type"
                placeholder="Car, house, jewelry..."
                value={collateralType}
                onChange={(e) => setCollateralType(e.target.value)}
              />
            </div>
            <div>
              <Label htmlFor="relation-collateral-description">Collateral description</Label>
              <Input
                id="relation-collateral-description"
                value={collateralDescription}
                onChange={(e) => setCollateralDescription(e.target.value)}
              />
            </div>
          </>
        )}
      </div>
    </Modal>
  );
}
