import { Route, Routes } from 'react-router-dom';
import { AppShell } from './AppShell';
import { StubPage } from './StubPage';
import { DebtorsPage } from '../screens/debtors/DebtorsPage';
import { DebtorProfilePage } from '../screens/debtor-profile/DebtorProfilePage';
import { PlanPage } from '../screens/plan/PlanPage';
import { ActionsPage } from '../screens/actions/ActionsPage';

export function ShellRoutes({ onLogout }: { onLogout: () => void }) {
  return (
    <Routes>
      <Route element={<AppShell onLogout={onLogout} />}>
        <Route index element={<StubPage title="Today" subtitle="The plan view (calendar) arrives in D.5." />} />
        <Route path="plan" element={<PlanPage />} />
        <Route path="debtors" element={<DebtorsPage />} />
        <Route path="debtors/:id" element={<DebtorProfilePage />} />
        <Route path="communication-tools" element={<StubPage title="Communication Tools" />} />
        <Route path="actions" element={<ActionsPage />} />
        <Route
          path="documents"
          element={
            <StubPage
              title="Documents"
              subtitle="Cross-debtor documents arrive in D.6. For now, documents are reached from the debtor profile."
            />
          }
        />
        <Route path="copilot" element={<StubPage title="Copilot" />} />
        <Route path="support" element={<StubPage title="Support" subtitle="The support system arrives in a later phase." />} />
        <Route path="settings" element={<StubPage title="Settings" />} />
      </Route>
    </Routes>
  );
}
