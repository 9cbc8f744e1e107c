// The API object: one method per IPC command that the screens use, gathered from one module per
// command area. The root component and the gate screens call the session and enrollment commands
// directly (session.ts, enrollment.ts).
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
