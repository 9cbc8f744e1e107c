// The synchronization badge's look for a status text of the engine.
export interface SyncBadge {
  label: string;
  modifier: 'synced' | 'pending' | 'connecting' | 'offline' | 'disabled' | 'error';
}

export function syncBadgeFor(status: unknown): SyncBadge {
  if (status === 'synced') return { label: 'Synced', modifier: 'synced' };
  if (status === 'pending') return { label: 'Syncing', modifier: 'pending' };
  if (status === 'connecting') return { label: 'Connecting', modifier: 'connecting' };
  if (status === 'offline') return { label: 'Offline', modifier: 'offline' };
  if (status === 'disabled') return { label: 'Sync off', modifier: 'disabled' };
  if (typeof status === 'string' && status.startsWith('error')) return { label: 'Sync problem', modifier: 'error' };
  return { label: 'Sync off', modifier: 'disabled' };
}

export const SYNC_POLL_INTERVAL_MS = 2000;

// After a failed poll the next one waits twice as long as the one before, up to a minute; one
// answer brings the poll back to its normal pace. A host that has gone is then asked once a
// minute, not every two seconds for as long as the page stays open.
export const SYNC_POLL_MAX_INTERVAL_MS = 60000;

export function syncPollDelay(failuresInARow: number): number {
  return Math.min(SYNC_POLL_INTERVAL_MS * 2 ** Math.max(0, failuresInARow), SYNC_POLL_MAX_INTERVAL_MS);
}

export interface PollTimers {
  set(run: () => void, ms: number): number;
  clear(id: number): void;
}

// Polls at once, then on the delay above. A poll does not wait for the one before (a busy native
// side may hold several); a failure moves the pending poll out to the longer delay. `show` gets
// each status, or null for a failed poll; the first answer after failures brings the next poll
// back to the normal delay. The returned function stops it; replies after that are
// dropped.
export function startStatusPoll(
  read: () => Promise<unknown>,
  show: (status: unknown | null) => void,
  timers: PollTimers,
): () => void {
  let alive = true;
  let failures = 0;
  let timer = 0;
  const schedule = () => {
    timers.clear(timer);
    timer = timers.set(tick, syncPollDelay(failures));
  };
  function tick() {
    read().then(
      (status) => {
        if (!alive) return;
        show(status);
        if (failures > 0) {
          // Back at the normal pace now, not after the long wait that is still pending.
          failures = 0;
          schedule();
        }
      },
      () => {
        if (!alive) return;
        failures += 1;
        show(null);
        schedule();
      },
    );
    schedule();
  }
  tick();
  return () => {
    alive = false;
    timers.clear(timer);
  };
}
