// The scaffolding every record dialog shares: a dialog that a click beside it does not close, an
// error line above the fields, and a footer with Cancel and a submit button that says "Saving..."
// while the save runs. The caller keeps its own fields and save rules.
import { useState } from 'react';
import type { ReactNode } from 'react';
import { errorText } from '../api/error-text';
import { Button } from './Button';
import { ErrorBanner } from './ErrorBanner';
import { Input, Label } from './fields';
import { Modal } from './Modal';
import { useMounted } from './useMounted';

export interface FormModalProps {
  title: string;
  saving: boolean;
  error: string;
  submitLabel: string;
  onSubmit: () => void;
  onClose: () => void;
  // Buttons placed before Cancel (a delete, for one).
  extraActions?: ReactNode;
  children?: ReactNode;
}

export function FormModal({ title, saving, error, submitLabel, onSubmit, onClose, extraActions, children }: FormModalProps) {
  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title={title}
      footer={
        <>
          {extraActions}
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={onSubmit} disabled={saving}>
            {saving ? 'Saving...' : submitLabel}
          </Button>
        </>
      }
    >
      {error !== '' && (
        <div className="form-modal__error">
          <ErrorBanner message={error} />
        </div>
      )}
      {children}
    </Modal>
  );
}

// One labelled control.
export function Field({ htmlFor, label, className, children }: { htmlFor: string; label: string; className?: string; children: ReactNode }) {
  return (
    <div className={className}>
      <Label htmlFor={htmlFor}>{label}</Label>
      {children}
    </div>
  );
}

export interface PersonInput {
  name: string;
  surname: string;
  email: string;
  phone: string;
}

export const EMPTY_PERSON: PersonInput = { name: '', surname: '', email: '', phone: '' };

// A person's name, surname, email and phone; the ids are `${idPrefix}-name` and so on.
export function PersonFields({
  idPrefix,
  value,
  onChange,
}: {
  idPrefix: string;
  value: PersonInput;
  onChange: (next: PersonInput) => void;
}) {
  const set = (key: keyof PersonInput) => (e: { target: { value: string } }) => onChange({ ...value, [key]: e.target.value });
  return (
    <>
      <Field htmlFor={`${idPrefix}-name`} label="Name *">
        <Input id={`${idPrefix}-name`} value={value.name} onChange={set('name')} />
      </Field>
      <Field htmlFor={`${idPrefix}-surname`} label="Surname *">
        <Input id={`${idPrefix}-surname`} value={value.surname} onChange={set('surname')} />
      </Field>
      <Field htmlFor={`${idPrefix}-email`} label="Email">
        <Input id={`${idPrefix}-email`} type="email" value={value.email} onChange={set('email')} />
      </Field>
      <Field htmlFor={`${idPrefix}-phone`} label="Phone">
        <Input id={`${idPrefix}-phone`} value={value.phone} onChange={set('phone')} />
      </Field>
    </>
  );
}

// Busy flag and error text of one dialog: `run` clears the error, marks the dialog busy, and on a
// failure shows the back end's text (or `fallback` when that text is empty).
export function useSubmit() {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const mounted = useMounted();
  const run = async (work: () => Promise<void>, fallback = '') => {
    setSaving(true);
    setError('');
    try {
      await work();
    } catch (err) {
      if (mounted.current) setError(errorText(err, fallback));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };
  return { saving, error, setError, run, mounted };
}
