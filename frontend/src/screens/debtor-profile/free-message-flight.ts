// Free messages in flight, per debtor, for every composer of the page. A free message keeps no
// send attempt, so nothing but this stops a second composer from queuing the same text while the
// first one's send still runs (its dialog may be closed meanwhile), and nothing but this tells a
// composer opened later that the last send to the debtor may have been delivered.
import { useSyncExternalStore } from 'react';

export interface FreeMessageFlight {
  sending: boolean; // a free message to the debtor is in flight
  mayHaveBeenDelivered: boolean; // the last one ended with an unknown outcome: the provider may have taken it
}

const IDLE: FreeMessageFlight = { sending: false, mayHaveBeenDelivered: false };
const flights = new Map<string, FreeMessageFlight>();
const listeners = new Set<() => void>();

function set(debtorId: string, flight: FreeMessageFlight) {
  flights.set(debtorId, flight);
  for (const listener of listeners) listener();
}

export const freeMessageFlight = (debtorId: string): FreeMessageFlight => flights.get(debtorId) ?? IDLE;

// False when a free message to the debtor is already in flight: then nothing is started.
export function beginFreeMessage(debtorId: string): boolean {
  if (freeMessageFlight(debtorId).sending) return false;
  set(debtorId, { sending: true, mayHaveBeenDelivered: false });
  return true;
}

// The warning of an unknown outcome lasts until the next free message to the debtor starts.
export function endFreeMessage(debtorId: string, outcome: 'sent' | 'refused' | 'unknown') {
  set(debtorId, { sending: false, mayHaveBeenDelivered: outcome === 'unknown' });
}

// A failure that leaves the outcome unknown: the provider call failed in transport (a time-out, a
// connection dropped after the request went out) or the provider accepted it with an unreadable reply.
export const mayHaveReachedProvider = (text: string): boolean =>
  text.startsWith('TransportError: ') || text.startsWith('ResponseParseError: ');

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
};

export function useFreeMessageFlight(debtorId: string): FreeMessageFlight {
  const snapshot = () => freeMessageFlight(debtorId);
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
