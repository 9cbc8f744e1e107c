import './unlock-page.css';
import { useEffect, useState, type FormEvent } from 'react';
import { BrandLogo, Button, EntryLayout, ErrorBanner, Input, Label, Spinner } from '../../components';
import { errorText } from '../../api/error-text';
import { databaseExists, unlockDatabase } from '../../api/session';
import { checkNewPassword } from './password-rules';

type Mode = 'loading' | 'set' | 'enter';

export function UnlockPage({ onSuccess }: { onSuccess: () => void }) {
  const [mode, setMode] = useState<Mode>('loading');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let alive = true;
    databaseExists().then(
      (exists) => alive && setMode(exists ? 'enter' : 'set'),
      (err) => {
        if (!alive) return;
        setMode('enter');
        setError(errorText(err, 'Could not determine local database state', 'gate'));
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    if (mode === 'set') {
      const problem = checkNewPassword(password, confirm);
      if (problem) {
        setError(problem);
        return;
      }
    }
    setBusy(true);
    try {
      await unlockDatabase(password);
      onSuccess();
    } catch (err) {
      setError(errorText(err, 'Failed to unlock database', 'gate'));
    } finally {
      setBusy(false);
    }
  };

  if (mode === 'loading') {
    return (
      <EntryLayout>
        <div className="unlock-page__loading">
          <Spinner size={40} />
        </div>
      </EntryLayout>
    );
  }

  const setting = mode === 'set';
  return (
    <EntryLayout>
      <BrandLogo subtitle={setting ? 'Set Local Encryption Password' : 'Enter Local Encryption Password'} />
      <p className="entry-card__hint">
        {setting
          ? 'This password encrypts all debtor data on this machine. Store it safely.'
          : 'Enter your local encryption password to unlock debtor data.'}
      </p>
      <ErrorBanner message={error} />
      <form onSubmit={submit}>
        <div className="form-field">
          <Label htmlFor="unlock-password">Password</Label>
          <Input
            id="unlock-password"
            type="password"
            placeholder={setting ? 'Choose a password' : 'Your local password'}
            required
            autoFocus
            value={password}
            disabled={busy}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        {setting && (
          <div className="form-field">
            <Label htmlFor="unlock-confirm">Confirm Password</Label>
            <Input
              id="unlock-confirm"
              type="password"
              placeholder="Confirm your password"
              required
              value={confirm}
              disabled={busy}
              onChange={(e) => setConfirm(e.target.value)}
            />
            <p className="unlock-page__warning">This password cannot be recovered. Store it safely.</p>
          </div>
        )}
        <div className="form-field form-field--last">
          <Button type="submit" fullWidth loading={busy}>
            {busy ? 'Unlocking...' : setting ? 'Set Password' : 'Unlock'}
          </Button>
        </div>
      </form>
    </EntryLayout>
  );
}
