// Records exchanged with the native side. Fields inside records are snake_case as the native
// side writes them; optional values arrive as null.
import type { ActionInput, CalendarEventInput, CommunicationInput, DebtInput, DebtorInput } from './host-records';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

// The host's records, generated from its tables by the build (host-records.ts); the page's names
// for the inputs it fills in follow.
export * from './host-records';

// A debtor's data may be left out: the input is written with an empty object for it.
export type DebtorFields = Omit<DebtorInput, 'data'> & { data?: Json };
export type DebtFields = DebtInput;
export type CommunicationFields = CommunicationInput;
export type ActionFields = ActionInput;
export type CalendarEventFields = CalendarEventInput;

export interface ConnectorMessage {
  connectorCode: string;
  debtorId: string;
  to: string;
  body: string;
  subject?: string | null;
}

export interface RecommendationSend {
  recommendationId: string;
  connectorCode: string;
  to: string;
  subject: string | null;
  draftBody: string;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenFileDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}
