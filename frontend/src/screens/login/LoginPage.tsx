import { useState, type FormEvent } from 'react';
import { BrandLogo, Button, EntryLayout, ErrorBanner, Input, Label } from '../../components';
import { errorText } from '../../api/error-text';
import { login } from '../../api/session';

export function LoginPage({ onSuccess }: { onSuccess: () => void }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    setBusy(true);
    try {
      await login(email, password);
      onSuccess();
    } catch (err) {
      setError(errorText(err, 'Login failed', 'gate'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <EntryLayout>
      <BrandLogo subtitle="TARNU Agent" />
      <ErrorBanner message={error} />
      <form onSubmit={submit}>
        <div className="form-field">
          <Label htmlFor="login-email">Email</Label>
          <Input
            id="login-email"
            type="email"
            placeholder="agent@example.com"
            required
            autoFocus
            value={email}
            disabled={busy}
            onChange={(e) => setEmail(e.target.value)}
          />
        </div>
        <div className="form-field form-field--last">
          <Label htmlFor="login-password">Password</Label>
          <Input
            id="login-password"
            type="password"
            placeholder="Your account password"
            required
            value={password}
            disabled={busy}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        <Button type="submit" fullWidth loading={busy}>
          {busy ? 'Signing in...' : 'Sign In'}
        </Button>
      </form>
    </EntryLayout>
  );
}
