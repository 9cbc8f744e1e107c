// Synchronization commands: the engine's status for the header badge.
import { call } from './call';

export const syncApi = {
  syncEngineStatus: () => call<string>('sync_engine_status'),
};
