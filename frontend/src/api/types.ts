// Records exchanged with the native side. Fields inside records are snake_case as the native
// side writes them; optional values arrive as null.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface Debtor {
  id: string;
  organization_id: string;
  name: string;
  surname: string;
  email: string | null;
  phone: string | null;
  data: Json;
  created_at: string;
  updated_at: string;
}

export interface DebtorFields {
  name: string;
  surname: string;
  email?: string | null;
  phone?: string | null;
  data?: Json;
}

export interface DebtorPhoto {
  bytes: number[];
  mime: string;
}

export interface DebtTotal {
  debtor_id: string;
  currency: string;
  total_amount: number | null;
}

export interface RelationRole {
  debtor_id: string;
  relation_type: string;
}

export interface DebtorRelation {
  id: string;
  organization_id: string;
  debtor_id: string;
  related_debtor_id: string;
  relation_type: string;
  created_at: string;
  related_name: string;
  related_surname: string;
  related_email: string | null;
  related_phone: string | null;
  related_role: string;
}

export interface DebtorRelationInput {
  debtor_id: string;
  related_debtor_id: string;
  relation_type: string;
}

export interface Document {
  id: string;
  entity_id: string;
  entity_type: string;
  file_name: string;
  file_path: string;
  file_type: string;
  file_size: number | null;
  category: string;
  description: string | null;
  uploaded_by: string | null;
  is_primary: boolean;
  created_at: string;
}

export interface DocumentInput {
  entity_id: string;
  entity_type: string;
  file_name: string;
  // The bytes in file order; sent as a JSON array of byte values either way.
  file_content: Uint8Array | number[];
  file_type: string;
  category: string;
  description?: string | null;
  uploaded_by?: string | null;
  is_primary?: boolean;
}

export interface Debt {
  id: string;
  debtor_id: string;
  amount: number | null;
  currency: string;
  status: string;
  due_date: string | null;
  description: string | null;
  data: Json;
  created_at: string;
  updated_at: string;
}

export interface DebtFields {
  debtor_id: string;
  amount: number;
  currency?: string | null;
  status?: string | null;
  due_date?: string | null;
  description?: string | null;
  data?: Json;
}

export interface Communication {
  id: string;
  debtor_id: string;
  type: string;
  direction: string;
  content: string | null;
  duration: number | null;
  created_by: string | null;
  data: Json;
  created_at: string;
}

export interface CommunicationFields {
  debtor_id: string;
  type: string;
  direction: string;
  content?: string | null;
  duration?: number | null;
  data?: Json;
}

export interface Action {
  id: string;
  debtor_id: string;
  type: string;
  status: string;
  assigned_to: string | null;
  due_date: string | null;
  description: string | null;
  data: Json;
  created_at: string;
  updated_at: string;
}

export interface ActionWithDebtor extends Action {
  debtor_name: string;
  debtor_surname: string;
}

export interface ActionFields {
  debtor_id: string;
  type: string;
  status?: string | null;
  assigned_to?: string | null;
  due_date?: string | null;
  description?: string | null;
  data?: Json;
}

export interface CalendarEvent {
  id: string;
  organization_id: string;
  title: string;
  description: string | null;
  start_date: string;
  end_date: string;
  all_day: boolean;
  event_type: string;
  debtor_id: string | null;
  data: Json;
  created_at: string;
  updated_at: string;
}

export interface CalendarEventFields {
  title: string;
  description?: string | null;
  start_date: string;
  end_date: string;
  all_day?: boolean | null;
  debtor_id?: string | null;
  data?: Json;
}

export interface UpcomingPayment {
  debt_id: string;
  debtor_id: string;
  debtor_name: string;
  debtor_surname: string;
  amount: number | null;
  currency: string;
  status: string;
  due_date: string;
}

export interface UpcomingFollowup {
  action_id: string;
  debtor_id: string;
  debtor_name: string;
  debtor_surname: string;
  type: string;
  status: string;
  due_date: string;
}

export interface LocalConnector {
  connector_code: string;
  tier: string;
  status: string;
  configuration: string; // the stored JSON text
  source_device_id: string | null;
  updated_at: string;
}

export interface CopilotProvider {
  connector_code: string;
  tier: string;
  model: string | null;
}

export interface ConnectorSendResult {
  success: boolean;
  provider_message_id: string | null;
  provider_status: string | null;
  provider_response: Json;
}

export interface SendAttemptOutcome {
  communication_id: string | null;
  attempt_id: string;
  uncertain: boolean;
  failure_reason: string | null;
}

export interface SendAttemptRef {
  attempt_id: string;
  communication_id: string | null;
  [key: string]: Json;
}

export interface RecommendationView {
  id: string;
  debtor_id: string;
  status: string;
  source: string;
  channel: string;
  priority: string;
  tone: string;
  timing: string;
  rationale: string | null;
  draft_subject: string | null;
  draft_body: string;
  created_at: string;
  decided_at: string | null;
  uncertain_attempt_id: string | null;
  delivery_connector_code: string | null;
  [key: string]: Json;
}

// One factual claim found in a draft and what the local records say of it.
export interface FactClaim {
  claim_type: string;
  source: string;
  span_start: number;
  span_end: number;
  matched_text: string;
  verification_kind: string;
  db_value: string | null;
  [key: string]: Json;
}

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
