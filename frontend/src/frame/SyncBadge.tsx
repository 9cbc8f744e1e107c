import { useEffect, useState } from 'react';
import { api } from '../api';
import { startStatusPoll, syncBadgeFor } from '../lib/sync-badge';

const windowTimers = {
  set: (run: () => void, ms: number) => window.setTimeout(run, ms),
  clear: (id: number) => window.clearTimeout(id),
};

// Polls the engine's status while the header is shown; a failed poll shows "Sync off".
export function SyncBadge() {
  const [badge, setBadge] = useState(() => syncBadgeFor('disabled'));

  useEffect(
    () => startStatusPoll(api.syncEngineStatus, (status) => setBadge(syncBadgeFor(status ?? 'disabled')), windowTimers),
    [],
  );

  return (
    <div className={`sync sync--${badge.modifier}`} title={badge.label}>
      <span className="sync__dot" />
      <span className="sync__label">{badge.label}</span>
    </div>
  );
}
