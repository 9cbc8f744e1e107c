import { Route, Routes } from 'react-router-dom';
import { AppShell } from './AppShell';
import { StubPage } from './StubPage';
import { DebtorsPage } from '../screens/debtors/DebtorsPage';
import { DebtorProfilePage } from '../screens/debtor-profile/DebtorProfilePage';
import { PlanPage } from '../screens/plan/PlanPage';
import { ActionsPage } from '../screens/actions/ActionsPage';
import { CommunicationToolsPage } from '../screens/communication-tools/CommunicationToolsPage';
import { CopilotPage } from '../screens/copilot/CopilotPage';
import { SettingsPage } from '../screens/settings/SettingsPage';

export function ShellRoutes({ onLogout }: { onLogout: () => void }) {
  return (
    <Routes>
      <Route element={<AppShell onLogout={onLogout} />}>
        <Route index element={<StubPage title="Today" subtitle="Your calendar, upcoming payments and follow-ups are on the Plan screen." />} />
        <Route path="plan" element={<PlanPage />} />
        <Route path="debtors" element={<DebtorsPage />} />
        <Route path="debtors/:id" element={<DebtorProfilePage />} />
        <Route path="communication-tools" element={<CommunicationToolsPage />} />
        <Route path="actions" element={<ActionsPage />} />
        <Route
          path="documents"
          element={
            <StubPage
              title="Documents"
              subtitle="A list of documents across all debtors is not available yet. Open a debtor's profile to see and upload their documents."
            />
          }
        />
        <Route path="copilot" element={<CopilotPage />} />
        <Route path="support" element={<StubPage title="Support" subtitle="Support is not available yet." />} />
        <Route path="settings" element={<SettingsPage />} />
      </Route>
    </Routes>
  );
}
