// The API object: one method per IPC command that the screens use, gathered from one module per
// command area, and the host's events and file dialog: screens reach the host through this module
// (the root component and the gate screens through session.ts and enrollment.ts as well).
import { actionsApi } from './actions';
import { calendarApi } from './calendar';
import { communicationsApi } from './communications';
import { connectorsApi } from './connectors';
import { copilotApi } from './copilot';
import { debtorsApi } from './debtors';
import { debtsApi } from './debts';
import { deliveryApi } from './delivery';
import { documentsApi } from './documents';
import { relationsApi } from './relations';
import { storageApi } from './storage';
import { syncApi } from './sync';

export { listenEvent, openFileDialog } from './bridge';

export const api = {
  ...debtorsApi,
  ...relationsApi,
  ...documentsApi,
  ...debtsApi,
  ...communicationsApi,
  ...actionsApi,
  ...calendarApi,
  ...connectorsApi,
  ...deliveryApi,
  ...copilotApi,
  ...syncApi,
  ...storageApi,
};

export type Api = typeof api;
