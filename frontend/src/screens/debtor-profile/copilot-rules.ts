// Rules of the copilot panel that do not depend on the page: labels, times and the live
// validation of an edited draft.
import type { FactClaim, RecommendationView } from '../../api/types';

export const MAX_REGENERATIONS = 3;
export const VALIDATION_DEBOUNCE_MS = 300;
const EXPIRY_MS = 72 * 3600 * 1000;

const CLAIM_LABELS: Record<string, string> = {
  DollarAmount: 'Amount',
  CalendarDate: 'Date',
  InvoiceRef: 'Reference',
  PriorPromisePayment: 'Prior promise',
  LegalOrCreditConsequence: 'Legal / credit',
};

export const claimTypeLabel = (type: string): string => CLAIM_LABELS[type] ?? type;

export function claimExplanation(claim: Pick<FactClaim, 'verification_kind' | 'db_value'>): string {
  const value = claim.db_value;
  const present = value !== null && value !== undefined;
  if (claim.verification_kind === 'Verified') return present ? `Verified against record: ${value}` : 'Verified against record.';
  if (claim.verification_kind === 'Mismatch') return present ? `Does not match record: ${value}` : 'Does not match any record.';
  return 'No matching record on this device.';
}

export function claimKindClass(kind: string): string {
  if (kind === 'Verified') return 'copilot-flag--verified';
  if (kind === 'Mismatch') return 'copilot-flag--mismatch';
  return 'copilot-flag--unverifiable';
}

const validDate = (text: string | null | undefined): Date | null => {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
};

export function formatDateTime(text: string | null | undefined, locale?: string): string {
  if (!text) return 'an unknown time';
  const date = validDate(text);
  if (!date) return text;
  return date.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

export function formatExpiry(createdAt: string | null | undefined, locale?: string): string {
  const date = validDate(createdAt);
  if (!date) return '72 hours after creation';
  return new Date(date.getTime() + EXPIRY_MS).toLocaleString(locale);
}

export const RATIONALE_LABEL = 'AI explanation — unverified:';

// The rationale of an AI recommendation arrives already starting with the card's own label;
// the card shows the label once.
export function rationaleText(rationale: string): string {
  return rationale.startsWith(RATIONALE_LABEL) ? rationale.slice(RATIONALE_LABEL.length).trimStart() : rationale;
}

export type RecommendationViewKind = 'uncertain' | 'pending' | 'accepted' | 'sent' | 'expired' | 'rejected' | 'send-uncertain' | 'none';

// Which view a recommendation gets: an unconfirmed delivery first, whatever the status.
export function recommendationViewKind(rec: Pick<RecommendationView, 'status' | 'uncertain_attempt_id'>): RecommendationViewKind {
  if (rec.uncertain_attempt_id) return 'uncertain';
  switch (rec.status) {
    case 'PENDING':
      return 'pending';
    case 'ACCEPTED':
      return 'accepted';
    case 'SENT':
      return 'sent';
    case 'EXPIRED':
      return 'expired';
    case 'REJECTED':
      return 'rejected';
    case 'SEND_UNCERTAIN':
      return 'send-uncertain';
    default:
      return 'none';
  }
}

export function sentText(rec: Pick<RecommendationView, 'delivery_connector_code' | 'decided_at' | 'created_at'>, locale?: string): string {
  const connector = rec.delivery_connector_code ? rec.delivery_connector_code : 'an unknown connector';
  return `Sent via ${connector} at ${formatDateTime(rec.decided_at ? rec.decided_at : rec.created_at, locale)}.`;
}

export type ValidationOutcome = { ok: true; claims: FactClaim[] } | { ok: false; error: unknown };

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Checks a draft 300 ms after the last change; only the reply to the latest request is applied,
// and every change or cancel drops replies still under way.
export class DraftValidator {
  private sequence = 0;
  private timer: unknown = null;

  constructor(
    private readonly run: (subject: string | null, body: string) => Promise<FactClaim[]>,
    private readonly apply: (outcome: ValidationOutcome) => void,
    private readonly timers: Timers = realTimers,
    private readonly delayMs = VALIDATION_DEBOUNCE_MS,
  ) {}

  schedule(subject: string, body: string): void {
    this.cancel();
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.request(subject, body);
    }, this.delayMs);
  }

  // Checks the texts now, without waiting: a draft just shown.
  checkNow(subject: string, body: string): void {
    this.cancel();
    void this.request(subject, body);
  }

  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.sequence += 1;
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  private async request(subject: string, body: string): Promise<void> {
    const mine = ++this.sequence;
    let outcome: ValidationOutcome;
    try {
      outcome = { ok: true, claims: await this.run(subject === '' ? null : subject, body) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    if (mine === this.sequence) this.apply(outcome);
  }
}
