// The root: runs the three gates and shows the gate screen or the main shell.
import { useCallback, useEffect, useState } from 'react';
import { HashRouter } from 'react-router-dom';
import { EntryLayout, ErrorBanner, Spinner } from '../components';
import { checkGates, runLogout, type GateState } from '../lib/gate';
import { getAuthToken, isDatabaseUnlocked, logout } from '../api/session';
import { isEnrolled } from '../api/enrollment';
import { LoginPage } from '../screens/login/LoginPage';
import { UnlockPage } from '../screens/unlock/UnlockPage';
import { EnrollPage } from '../screens/enroll/EnrollPage';
import { ShellRoutes } from './ShellRoutes';

export function App() {
  const [gate, setGate] = useState<GateState>('loading');

  const runGateCheck = useCallback(async () => {
    setGate(await checkGates({ getAuthToken, isDatabaseUnlocked, isEnrolled }));
  }, []);

  useEffect(() => {
    void runGateCheck();
  }, [runGateCheck]);

  const [logoutError, setLogoutError] = useState('');
  const onLogout = useCallback(async () => {
    const outcome = await runLogout(logout);
    setLogoutError(outcome.error);
    if (outcome.signedOut) setGate('login');
  }, []);

  switch (gate) {
    case 'loading':
      return (
        <EntryLayout>
          <div className="app-loading">
            <Spinner size={40} />
          </div>
        </EntryLayout>
      );
    case 'login':
      return <LoginPage onSuccess={runGateCheck} />;
    case 'unlock':
      return <UnlockPage onSuccess={runGateCheck} />;
    case 'enroll':
      return <EnrollPage onSuccess={runGateCheck} />;
    case 'shell':
      return (
        <HashRouter>
          <ShellRoutes onLogout={onLogout} />
          {logoutError !== '' && (
            <div className="app-logout-error">
              <ErrorBanner message={logoutError} />
            </div>
          )}
        </HashRouter>
      );
  }
}
