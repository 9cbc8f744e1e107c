// The API object: one method per IPC command that the screens use. Methods that build an
// `input` record write every field of it; a missing optional value becomes null, anything else
// (an empty text, 0, false) is sent as given.
import { invokeCommand } from './bridge';
import type {
  Action,
  ActionFields,
  ActionWithDebtor,
  CalendarEvent,
  CalendarEventFields,
  Communication,
  CommunicationFields,
  ConnectorMessage,
  ConnectorSendResult,
  CopilotProvider,
  Debt,
  DebtFields,
  Debtor,
  DebtorFields,
  DebtorPhoto,
  DebtorRelation,
  DebtorRelationInput,
  DebtTotal,
  Document,
  DocumentInput,
  FactClaim,
  LocalConnector,
  RecommendationSend,
  RecommendationView,
  RelationRole,
  SendAttemptOutcome,
  SendAttemptRef,
  UpcomingFollowup,
  UpcomingPayment,
} from './types';

const orNull = <T>(value: T | null | undefined): T | null => (value === undefined || value === null ? null : value);

export function debtorInput(fields: DebtorFields) {
  return {
    name: fields.name,
    surname: fields.surname,
    email: orNull(fields.email),
    phone: orNull(fields.phone),
    data: fields.data === undefined || fields.data === null ? {} : fields.data,
  };
}

// How each field of an input record is written: as given (a required field) or with a missing value
// as null (an optional one). Listing the shape per record lets the compiler check that every field
// of the record type is written, and with the right rule.
type InputShape<F> = { [K in keyof F]-?: undefined extends F[K] ? 'or-null' : 'given' };
type Input<F> = { [K in keyof F]-?: undefined extends F[K] ? Exclude<F[K], undefined> | null : F[K] };

function recordInput<F extends object>(fields: F, shape: InputShape<F>): Input<F> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(shape) as (keyof F & string)[]) {
    out[key] = shape[key] === 'or-null' ? orNull(fields[key]) : fields[key];
  }
  return out as Input<F>;
}

export const debtInput = (fields: DebtFields) =>
  recordInput(fields, {
    debtor_id: 'given',
    amount: 'given',
    currency: 'or-null',
    status: 'or-null',
    due_date: 'or-null',
    description: 'or-null',
    data: 'or-null',
  });

export const actionInput = (fields: ActionFields) =>
  recordInput(fields, {
    debtor_id: 'given',
    type: 'given',
    status: 'or-null',
    assigned_to: 'or-null',
    due_date: 'or-null',
    description: 'or-null',
    data: 'or-null',
  });

export const communicationInput = (fields: CommunicationFields) =>
  recordInput(fields, {
    debtor_id: 'given',
    type: 'given',
    direction: 'given',
    content: 'or-null',
    duration: 'or-null',
    data: 'or-null',
  });

export const calendarEventInput = (fields: CalendarEventFields) =>
  recordInput(fields, {
    title: 'given',
    description: 'or-null',
    start_date: 'given',
    end_date: 'given',
    all_day: 'or-null',
    debtor_id: 'or-null',
    data: 'or-null',
  });

const call = <T>(cmd: string, args: Record<string, unknown> = {}) => invokeCommand<T>(cmd, args);
const callNoValue = async (cmd: string, args: Record<string, unknown>): Promise<void> => {
  await invokeCommand(cmd, args);
};

export const api = {
  getDebtors: () => call<Debtor[]>('get_debtors'),
  getDebtor: (id: string) => call<Debtor | null>('get_debtor', { id }),
  insertDebtor: (fields: DebtorFields) => call<Debtor>('insert_debtor', { input: debtorInput(fields) }),
  updateDebtor: (id: string, fields: DebtorFields) =>
    call<Debtor>('update_debtor', { id, input: debtorInput(fields) }),
  deleteDebtor: (id: string) => call<boolean>('delete_debtor', { id }),
  searchDebtors: (query: string) => call<Debtor[]>('search_debtors', { query }),
  getDebtorCount: () => call<number>('get_debtor_count'),

  getDebts: (debtorId: string) => call<Debt[]>('get_debts', { debtorId }),
  insertDebt: (fields: DebtFields) => call<Debt>('insert_debt', { input: debtInput(fields) }),
  updateDebt: (id: string, fields: DebtFields) => call<Debt>('update_debt', { id, input: debtInput(fields) }),
  deleteDebt: (id: string) => call<boolean>('delete_debt', { id }),

  getActions: (debtorId: string) => call<Action[]>('get_actions', { debtorId }),
  getAllActions: () => call<ActionWithDebtor[]>('get_all_actions'),
  insertAction: (fields: ActionFields) => call<Action>('insert_action', { input: actionInput(fields) }),
  updateAction: (id: string, fields: ActionFields) =>
    call<Action>('update_action', { id, input: actionInput(fields) }),
  deleteAction: (id: string) => call<boolean>('delete_action', { id }),

  getCommunications: (debtorId: string) => call<Communication[]>('get_communications', { debtorId }),
  insertCommunication: (fields: CommunicationFields) =>
    call<Communication>('insert_communication', { input: communicationInput(fields) }),
  deleteCommunication: (id: string) => call<boolean>('delete_communication', { id }),

  getDocuments: (entityId: string, entityType?: string | null) =>
    call<Document[]>('get_documents', { entityId, entityType: orNull(entityType) }),
  uploadDocument: (input: DocumentInput) => call<Document>('upload_document', { input }),
  deleteDocument: (id: string) => call<boolean>('delete_document', { id }),
  setDebtorPhoto: (debtorId: string, sourceFilePath: string) =>
    callNoValue('set_debtor_photo', { debtorId, sourceFilePath }),
  readDebtorPhoto: (debtorId: string) => call<DebtorPhoto | null>('read_debtor_photo', { debtorId }),

  getDebtorRelations: (debtorId: string) => call<DebtorRelation[]>('get_debtor_relations', { debtorId }),
  insertDebtorRelation: (input: DebtorRelationInput) => call<DebtorRelation>('insert_debtor_relation', { input }),
  deleteDebtorRelation: (id: string) => call<boolean>('delete_debtor_relation', { id }),
  getRelatedDebtorRoles: () => call<RelationRole[]>('get_related_debtor_roles'),
  getDebtorDebtTotals: () => call<DebtTotal[]>('get_debtor_debt_totals'),
  insertRelatedDebtor: (fields: DebtorFields, role: string) =>
    call<Debtor>('insert_related_debtor', { input: debtorInput(fields), role }),
  cleanupOrphanedRelatedDebtors: () => call<number>('cleanup_orphaned_related_debtors'),
  getPrimaryDebtors: () => call<Debtor[]>('get_primary_debtors'),
  searchPrimaryDebtors: (query: string) => call<Debtor[]>('search_primary_debtors', { query }),
  getPrimaryDebtorRelations: () => call<RelationRole[]>('get_primary_debtor_relations'),

  getCalendarEvents: (startDate: string, endDate: string) =>
    call<CalendarEvent[]>('get_calendar_events', { startDate, endDate }),
  insertCalendarEvent: (fields: CalendarEventFields) =>
    call<CalendarEvent>('insert_calendar_event', { input: calendarEventInput(fields) }),
  updateCalendarEvent: (id: string, fields: CalendarEventFields) =>
    call<CalendarEvent>('update_calendar_event', { id, input: calendarEventInput(fields) }),
  deleteCalendarEvent: (id: string) => call<boolean>('delete_calendar_event', { id }),
  getUpcomingPayments: (startDate: string, endDate: string) =>
    call<UpcomingPayment[]>('get_upcoming_payments', { startDate, endDate }),
  getUpcomingFollowups: (startDate: string, endDate: string) =>
    call<UpcomingFollowup[]>('get_upcoming_followups', { startDate, endDate }),

  listLocalConnectors: () => call<LocalConnector[]>('list_local_connectors'),
  testConnectorConnection: (connectorCode: string) => callNoValue('test_connector_connection', { connectorCode }),
  sendConnectorMessage: (message: ConnectorMessage) =>
    call<ConnectorSendResult>('send_connector_message', {
      connectorCode: message.connectorCode,
      debtorId: message.debtorId,
      to: message.to,
      body: message.body,
      subject: orNull(message.subject),
    }),
  setDebtorOptOut: (debtorId: string, channel: string, value: boolean) =>
    callNoValue('set_debtor_opt_out', { debtorId, channel, value }),
  getDisclosureText: () => call<string | null>('get_disclosure_text'),
  setDisclosureText: (text: string) => callNoValue('set_disclosure_text', { text }),

  analyzeDebtor: (debtorId: string) => call<RecommendationView>('analyze_debtor', { debtorId }),
  listRecommendationsForDebtor: (debtorId: string) =>
    call<RecommendationView[]>('list_recommendations_for_debtor', { debtorId }),
  decideRecommendation: (id: string, decision: string) => callNoValue('decide_recommendation', { id, decision }),
  sendRecommendation: (send: RecommendationSend) =>
    call<SendAttemptOutcome>('send_recommendation', {
      input: {
        recommendation_id: send.recommendationId,
        connector_code: send.connectorCode,
        to: send.to,
        subject: send.subject,
        draft_body: send.draftBody,
      },
    }),
  listCopilotProviders: () => call<CopilotProvider[]>('list_copilot_providers'),
  confirmUncertainAttempt: (attemptId: string, delivered: boolean) =>
    call<SendAttemptRef>('confirm_uncertain_attempt', { attemptId, delivered }),
  validateDraftForCopilot: (debtorId: string, subject: string | null, body: string) =>
    call<FactClaim[]>('validate_draft_for_copilot', { debtorId, subject, body }),
  syncEngineStatus: () => call<string>('sync_engine_status'),
};

export type Api = typeof api;
