import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderToStaticMarkup } from 'react-dom/server';
import type { FactClaim, RecommendationView } from '../../src/api/types';
import {
  claimExplanation,
  claimTypeLabel,
  DraftValidator,
  formatDateTime,
  formatExpiry,
  recommendationViewKind,
  sentText,
  type Timers,
  type ValidationOutcome,
} from '../../src/screens/debtor-profile/copilot-rules';
import { CopilotFlagList } from '../../src/screens/debtor-profile/CopilotFlagList';
import { RecommendationCard, type RecommendationCardProps } from '../../src/screens/debtor-profile/CopilotPanel';

const noop = () => undefined;

const claim = (over: Partial<FactClaim>): FactClaim => ({
  claim_type: 'DollarAmount',
  source: 'Body',
  span_start: 0,
  span_end: 4,
  matched_text: '$500',
  verification_kind: 'Verified',
  db_value: '500.00',
  draft_id: 1,
  ...over,
});

const recommendation = (over: Partial<RecommendationView> = {}): RecommendationView => ({
  id: 'rec-1',
  organization_id: 'org',
  debtor_id: 'd',
  ai_connector_code: 'gemini-ai',
  created_by: 'agent',
  status: 'PENDING',
  source: 'AI',
  channel: 'Email',
  priority: 'High',
  tone: 'Firm',
  timing: 'Within3Days',
  rationale: null,
  draft_subject: null,
  draft_body: 'Please pay.',
  created_at: '2024-05-01T10:00:00Z',
  decided_at: null,
  superseded_by: null,
  risk_flags: [],
  prompt_version: 'v1',
  snapshot_hash: '',
  uncertain_attempt_id: null,
  delivery_connector_code: null,
  ...over,
});

test('claims are labelled by type and explained by what the record said', () => {
  assert.deepEqual(
    ['DollarAmount', 'CalendarDate', 'InvoiceRef', 'PriorPromisePayment', 'LegalOrCreditConsequence'].map(claimTypeLabel),
    ['Amount', 'Date', 'Reference', 'Prior promise', 'Legal / credit'],
  );
  const cases: [string, string | null, string][] = [
    ['Verified', '500.00', 'Verified against record: 500.00'],
    ['Verified', null, 'Verified against record.'],
    ['Mismatch', '500.00', 'Does not match record: 500.00'],
    ['Mismatch', null, 'Does not match any record.'],
    ['Unverifiable', '500.00', 'No matching record on this device.'],
    ['Unverifiable', null, 'No matching record on this device.'],
  ];
  for (const [verification_kind, db_value, text] of cases) assert.equal(claimExplanation({ verification_kind, db_value }), text);
});

test('an unconfirmed delivery outranks every status; other statuses choose their own view', () => {
  const cases: [string, string | null, string][] = [
    ['PENDING', 'att-1', 'uncertain'],
    ['SENT', 'att-1', 'uncertain'],
    ['SEND_UNCERTAIN', 'att-1', 'uncertain'],
    ['SEND_UNCERTAIN', null, 'send-uncertain'],
    ['PENDING', null, 'pending'],
    ['ACCEPTED', null, 'accepted'],
    ['SENT', null, 'sent'],
    ['EXPIRED', null, 'expired'],
    ['REJECTED', null, 'rejected'],
    ['SUPERSEDED', null, 'none'],
  ];
  for (const [status, uncertain_attempt_id, kind] of cases) assert.equal(recommendationViewKind({ status, uncertain_attempt_id }), kind, status);
});

test('times: unknown, unparsable and real date-times; the expiry is 72 hours on', () => {
  assert.equal(formatDateTime(null), 'an unknown time');
  assert.equal(formatDateTime(''), 'an unknown time');
  assert.equal(formatDateTime('yesterday'), 'yesterday');
  const at = '2024-05-01T10:00:00Z';
  assert.equal(formatDateTime(at, 'en-US'), new Date(at).toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' }));
  assert.equal(formatExpiry('not a date'), '72 hours after creation');
  assert.equal(formatExpiry(at, 'en-US'), new Date('2024-05-04T10:00:00Z').toLocaleString('en-US'));
  const local = new Date(2024, 4, 1, 10, 0);
  assert.match(formatExpiry(local.toISOString(), 'en-US'), /5\/4\/2024, 10:00:00 AM/, 'the same local hour three days later');

  assert.equal(sentText({ delivery_connector_code: null, decided_at: null, created_at: '' }), 'Sent via an unknown connector at an unknown time.');
  assert.equal(sentText({ delivery_connector_code: 'resend-email', decided_at: null, created_at: 'odd' }), 'Sent via resend-email at odd.');
  assert.equal(sentText({ delivery_connector_code: 'resend-email', decided_at: 'later', created_at: 'odd' }), 'Sent via resend-email at later.');
});

// Timers under the test's hand, and replies it resolves in any order.
function harness() {
  const pending = new Map<number, () => void>();
  let nextTimer = 1;
  const timers: Timers = {
    set: (run) => {
      const id = nextTimer++;
      pending.set(id, run);
      return id;
    },
    clear: (id) => pending.delete(id as number),
  };
  const requests: { subject: string | null; body: string; resolve: (c: FactClaim[]) => void; reject: (e: unknown) => void }[] = [];
  const applied: ValidationOutcome[] = [];
  const validator = new DraftValidator(
    (subject, body) => new Promise((resolve, reject) => requests.push({ subject, body, resolve, reject })),
    (outcome) => applied.push(outcome),
    timers,
  );
  const fire = () => {
    const runs = [...pending.values()];
    pending.clear();
    for (const run of runs) run();
  };
  const settle = () => new Promise((r) => setImmediate(r));
  return { validator, requests, applied, fire, settle, timerCount: () => pending.size };
}

test('a burst of typing gives one validation of the last text, with an empty subject sent as none', async () => {
  const h = harness();
  h.validator.schedule('', 'P');
  h.validator.schedule('', 'Pa');
  h.validator.schedule('', 'Pay $5');
  assert.equal(h.timerCount(), 1, 'at most one timer waits');
  h.fire();
  assert.deepEqual(
    h.requests.map((r) => [r.subject, r.body]),
    [[null, 'Pay $5']],
  );
  h.requests[0].resolve([claim({ verification_kind: 'Mismatch' })]);
  await h.settle();
  assert.equal(h.applied.length, 1);
  assert.ok(h.applied[0].ok);
});

test('a reply to a request made before the last change, or before a cancel, is dropped', async () => {
  const h = harness();
  h.validator.schedule('S', 'first');
  h.fire();
  h.validator.schedule('S', 'second');
  h.fire();
  h.requests[1].resolve([claim({ matched_text: 'second' })]);
  h.requests[0].resolve([claim({ matched_text: 'first' })]);
  await h.settle();
  assert.deepEqual(
    h.applied.map((o) => (o.ok ? o.claims[0].matched_text : 'failed')),
    ['second'],
  );

  h.validator.schedule('S', 'third');
  h.fire();
  h.validator.cancel();
  h.requests[2].reject('validator down');
  await h.settle();
  assert.equal(h.applied.length, 1, 'a cancelled request leaves no trace');

  h.validator.schedule('S', 'fourth');
  h.validator.cancel();
  assert.equal(h.timerCount(), 0, 'closing the editor cancels the pending timer');
  h.fire();
  assert.equal(h.requests.length, 3);

  h.validator.schedule('S', 'fifth');
  h.fire();
  h.requests[3].reject('validator down');
  await h.settle();
  assert.deepEqual(h.applied[1], { ok: false, error: 'validator down' });
});

test('the flag list: nothing detected, stale with nothing, unchecked, and claims in order with their styles', () => {
  assert.ok(renderToStaticMarkup(<CopilotFlagList flags={[]} />).includes('No claims detected.'));
  assert.equal(renderToStaticMarkup(<CopilotFlagList flags={[]} mayBeStale />), '');
  // Not checked yet: no verdict either way.
  assert.equal(renderToStaticMarkup(<CopilotFlagList flags={null} />), '');
  const html = renderToStaticMarkup(
    <CopilotFlagList
      mayBeStale
      flags={[
        claim({ source: 'Subject', matched_text: '<b>$5</b>', verification_kind: 'Mismatch', db_value: null }),
        claim({ claim_type: 'CalendarDate', matched_text: 'May 3', verification_kind: 'Unverifiable' }),
      ]}
    />,
  );
  const text = html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');
  assert.ok(
    text.includes('|Flags may be stale — the last validation attempt failed.|Amount|subject|“&lt;b&gt;$5&lt;/b&gt;”|Does not match any record.|Date|body|“May 3”|No matching record on this device.|'),
    text,
  );
  assert.ok(html.indexOf('copilot-flag copilot-flag--mismatch') < html.indexOf('copilot-flag copilot-flag--unverifiable'));
});

const cardProps = (over: Partial<RecommendationCardProps> = {}): RecommendationCardProps => ({
  rec: recommendation(),
  editing: false,
  subject: '',
  body: 'Please pay.',
  claims: [],
  claimsMayBeStale: false,
  validationError: '',
  deciding: false,
  analysing: false,
  regenerationsUsed: 0,
  onEdit: noop,
  onCancelEdit: noop,
  onSaveEdit: noop,
  onSubject: noop,
  onBody: noop,
  onAccept: noop,
  onReject: noop,
  onRegenerate: noop,
  ...over,
});

test('the recommendation card shows the provider texts as text, the terms as received and the source', () => {
  const html = renderToStaticMarkup(
    <RecommendationCard
      {...cardProps({
        rec: recommendation({ rationale: 'AI explanation — unverified: <img src=x onerror=alert(1)>Overdue' }),
        subject: '<script>x</script>',
        body: 'Line 1\n  <b>Line 2</b>',
      })}
    />,
  );
  assert.equal(/<img|<script|<b>/.test(html), false, html);
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;Overdue'));
  assert.equal(html.split('AI explanation — unverified:').length, 2, 'the label is shown once');
  assert.ok(html.includes('AI explanation — unverified:</em> &lt;img'));
  assert.ok(html.includes('copilot-panel__badge--ai">AI<'));
  const text = html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');
  assert.ok(text.includes('|Channel|Email|Priority|High|Tone|Firm|Timing|Within3Days|'), text);
  assert.ok(text.includes('|Subject:| &lt;script&gt;x&lt;/script&gt;|Line 1\n  &lt;b&gt;Line 2&lt;/b&gt;|No claims detected.|'), text);
  assert.ok(text.includes(`|Expires ${formatExpiry('2024-05-01T10:00:00Z')}.|`));

  const fallback = renderToStaticMarkup(<RecommendationCard {...cardProps({ rec: recommendation({ source: 'FALLBACK', rationale: '' }) })} />);
  assert.ok(fallback.includes('copilot-panel__badge--fallback">Fallback — AI unavailable<'));
  assert.equal(fallback.includes('AI explanation'), false);
  assert.equal(fallback.includes('Subject:'), false, 'an empty subject is not shown');
});

test('the editor, the busy flags and the regeneration limit', () => {
  const editing = renderToStaticMarkup(<RecommendationCard {...cardProps({ editing: true, subject: 'Hi', validationError: 'validator down', claimsMayBeStale: true })} />);
  assert.ok(editing.includes('value="Hi"') && editing.includes('rows="6"') && editing.includes('>Save edit<'));
  assert.equal(editing.includes('>Edit<'), false);
  assert.ok(editing.includes('validator down'));

  const regenerate = (html: string) => /<button[^>]*title="([^"]*)"[^>]*>/.exec(html.slice(html.indexOf('Reject')))?.[0] ?? '';
  const free = regenerate(renderToStaticMarkup(<RecommendationCard {...cardProps({ regenerationsUsed: 2 })} />));
  assert.ok(free.includes('title="Regenerate"') && !free.includes('disabled'), free);
  const spent = regenerate(renderToStaticMarkup(<RecommendationCard {...cardProps({ regenerationsUsed: 3 })} />));
  assert.ok(spent.includes('title="Regeneration limit reached for this session."') && spent.includes('disabled'), spent);

  const deciding = renderToStaticMarkup(<RecommendationCard {...cardProps({ deciding: true })} />);
  assert.ok(/disabled=""[^>]*>Accept and Review</.test(deciding) && /disabled=""[^>]*>Reject</.test(deciding));
});
