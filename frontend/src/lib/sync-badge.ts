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
