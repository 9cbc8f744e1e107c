import { useEffect, useState } from 'react';
import { api } from '../api';
import { SYNC_POLL_INTERVAL_MS, syncBadgeFor } from '../lib/sync-badge';

// Polls the engine's status while the header is shown; a poll does not wait for the one before,
// and replies that arrive after the header is gone are dropped.
export function SyncBadge() {
  const [badge, setBadge] = useState(() => syncBadgeFor('disabled'));

  useEffect(() => {
    let alive = true;
    const poll = () => {
      api.syncEngineStatus().then(
        (status) => alive && setBadge(syncBadgeFor(status)),
        () => alive && setBadge(syncBadgeFor('disabled')),
      );
    };
    poll();
    const timer = window.setInterval(poll, SYNC_POLL_INTERVAL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  return (
    <div className={`sync sync--${badge.modifier}`} title={badge.label}>
      <span className="sync__dot" />
      <span className="sync__label">{badge.label}</span>
    </div>
  );
}
