import './enroll-page.css';
import { useState, type FormEvent } from 'react';
import { BrandLogo, Button, EntryLayout, ErrorBanner, Input, Label } from '../../components';
import { openFileDialog } from '../../api';
import { errorText } from '../../api/error-text';
import { importEnrollmentPackage } from '../../api/enrollment';

export function EnrollPage({ onSuccess }: { onSuccess: () => void }) {
  const [filePath, setFilePath] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const pick = async () => {
    setError('');
    try {
      const chosen = await openFileDialog({
        multiple: false,
        directory: false,
        filters: [{ name: 'TARNU enrollment package', extensions: ['tarnu'] }],
      });
      if (typeof chosen === 'string') setFilePath(chosen);
    } catch (err) {
      setError(errorText(err, 'Could not open file picker', 'gate'));
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    if (filePath === '') {
      setError('Select an enrollment package file first');
      return;
    }
    if (passphrase === '') {
      setError('Enter the passphrase for the package');
      return;
    }
    setBusy(true);
    try {
      await importEnrollmentPackage(passphrase, filePath);
      onSuccess();
    } catch (err) {
      setError(errorText(err, 'Could not import enrollment package', 'gate'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <EntryLayout>
      <BrandLogo subtitle="Enroll This Device" />
      <p className="entry-card__hint">
        Select the enrollment package your administrator exported, and enter its passphrase.
      </p>
      <ErrorBanner message={error} />
      <form onSubmit={submit}>
        <div className="form-field">
          <Label htmlFor="enroll-file">Package file</Label>
          <div className="enroll-page__file-row">
            <Input id="enroll-file" readOnly placeholder="No file selected" value={filePath} />
            <Button variant="ghost" onClick={pick} disabled={busy}>
              Select
            </Button>
          </div>
        </div>
        <div className="form-field form-field--last">
          <Label htmlFor="enroll-passphrase">Passphrase</Label>
          <Input
            id="enroll-passphrase"
            type="password"
            placeholder="Package passphrase"
            value={passphrase}
            disabled={busy}
            onChange={(e) => setPassphrase(e.target.value)}
          />
        </div>
        <Button type="submit" fullWidth loading={busy}>
          {busy ? 'Importing...' : 'Import Package'}
        </Button>
      </form>
    </EntryLayout>
  );
}
