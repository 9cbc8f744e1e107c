import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatAmount,
  formatFileSize,
  hasOptedOut,
  initialsOf,
  parseAmount,
  parseWholeNumber,
  totalsByCurrency,
  truncate,
} from '../../src/lib/format';
import type { DebtTotal } from '../../src/api/types';
import { checkNewPassword } from '../../src/screens/unlock/password-rules';
import { backTarget } from '../../src/screens/debtor-profile/profile-rules';
import { collateralText, collateralValue, storedCollateral } from '../../src/screens/debtor-profile/relation-rules';
import { buildEntries, gridEntries, monthGridRange } from '../../src/screens/plan/plan-entries';

test('amounts are read from their leading number and refused when missing or negative', () => {
  const cases: [string, number | null][] = [
    ['0', 0],
    ['12.5', 12.5],
    ['100abc', 100],
    ['  7', 7],
    ['', null],
    ['abc', null],
    ['-1', null],
    ['-0.01', null],
    ['Infinity', null],
    ['1e400', null],
  ];
  for (const [text, value] of cases) assert.equal(parseAmount(text), value, JSON.stringify(text));
});

test('durations are whole numbers from their leading digits', () => {
  const cases: [string, number | null][] = [
    ['0', 0],
    ['12.7', 12],
    [' 45 ', 45],
    ['-5', null],
    ['abc', null],
    ['99999999999999999999', null],
  ];
  for (const [text, value] of cases) assert.equal(parseWholeNumber(text), value, JSON.stringify(text));
});

test('initials come from the first and last words', () => {
  const cases: [string, string][] = [
    ['Agent', 'AG'],
    ['  ', '?'],
    ['', '?'],
    ['maria  del carmen lopez', 'ML'],
    ['a', 'A'],
    ['Ana Perez', 'AP'],
  ];
  for (const [name, initials] of cases) assert.equal(initialsOf(name), initials, name);
});

test('file sizes are shown in B, KB and MB with one decimal', () => {
  const cases: [number | null, string][] = [
    [null, '0 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ];
  for (const [size, text] of cases) assert.equal(formatFileSize(size), text, String(size));
});

test('descriptions longer than sixty characters are cut with three dots', () => {
  assert.equal(truncate('x'.repeat(60), 60), 'x'.repeat(60));
  assert.equal(truncate('x'.repeat(61), 60), `${'x'.repeat(60)}...`);
  assert.equal(truncate('', 60), '-');
  assert.equal(truncate(null, 60), '-');
});

test('only the boolean true counts as an opt-out', () => {
  const cases: [unknown, string, boolean][] = [
    [{ opt_out: { sms: true } }, 'sms', true],
    [{ opt_out: { sms: 'true' } }, 'sms', false],
    [{ opt_out: { sms: true } }, 'email', false],
    [{ opt_out: null }, 'sms', false],
    [{}, 'sms', false],
    [null, 'sms', false],
    [[true], 'sms', false],
  ];
  for (const [data, channel, expected] of cases) {
    assert.equal(hasOptedOut(data as never, channel), expected, JSON.stringify(data));
  }
});

test('grand totals add up by currency and list the codes in order', () => {
  const totals = [
    { debtor_id: 'a', currency: 'USD', total_amount: 10 },
    { debtor_id: 'b', currency: 'EUR', total_amount: 2.5 },
    { debtor_id: 'c', currency: 'USD', total_amount: 5 },
    { debtor_id: 'c', currency: 'PHP', total_amount: null },
  ];
  // The host writes a number; a null is taken as nothing all the same.
  assert.deepEqual(totalsByCurrency(totals as unknown as DebtTotal[]), [
    { currency: 'EUR', amount: 2.5 },
    { currency: 'PHP', amount: 0 },
    { currency: 'USD', amount: 15 },
  ]);
  assert.deepEqual(totalsByCurrency([]), []);
});

test('a new local password is checked for equality first, then for length', () => {
  const cases: [string, string, string | null][] = [
    ['1234567', '1234567', 'Password must be at least 8 characters'],
    ['abc', 'abd', 'Passwords do not match'],
    ['long enough', 'long enougH', 'Passwords do not match'],
    ['12345678', '12345678', null],
    ['\u{1F600}\u{1F600}\u{1F600}\u{1F600}', '\u{1F600}\u{1F600}\u{1F600}\u{1F600}', null],
  ];
  for (const [password, confirm, expected] of cases) assert.equal(checkNewPassword(password, confirm), expected);
});

test('the profile returns to the screen that opened it', () => {
  const cases: [unknown, string, string][] = [
    [null, '/debtors', 'Back to Debtors'],
    [{ fromDebtorId: 'd1', fromDebtorLabel: 'Lopez, Ana' }, '/debtors/d1', 'Back to Lopez, Ana'],
    [{ fromDebtorId: 'd1' }, '/debtors/d1', 'Back to Debtors'],
    [{ fromPath: '/actions', fromLabel: 'Actions' }, '/actions', 'Back to Actions'],
    [{ fromPath: '/actions' }, '/actions', 'Back to Debtors'],
    [{ fromDebtorId: 'd2', fromPath: '/actions', fromLabel: 'Actions' }, '/debtors/d2', 'Back to Debtors'],
  ];
  for (const [state, path, label] of cases) assert.deepEqual(backTarget(state), { path, label }, JSON.stringify(state));
});

test('collateral is kept for pledgers only and shown with the parts present', () => {
  assert.equal(collateralValue('GUARANTOR', 'Car', 'Red'), null);
  assert.equal(collateralValue('PLEDGER', '  ', ''), null);
  assert.deepEqual(collateralValue('PLEDGER', '', ' Gold ring '), { type: '', description: 'Gold ring' });
  assert.deepEqual(storedCollateral({ collateral: { type: 'Car', description: 7 } }), { type: 'Car', description: undefined });
  assert.equal(storedCollateral({ collateral: 'Car' }), null);
  assert.equal(collateralText({ type: 'Car' }), 'Collateral: Car');
  assert.equal(collateralText({ type: 'Car', description: 'Red' }), 'Collateral: Car - Red');
  assert.equal(collateralText({ type: '', description: '' }), '-');
  assert.equal(collateralText(undefined), '-');
});

test('calendar entries list manual events, then payments and follow-ups on their due day', () => {
  const entries = buildEntries(
    [{ id: 'e1', title: 'Visit', start_date: '2024-05-02T10:00', end_date: '2024-05-02T11:00', all_day: false } as never],
    [{ debt_id: 'p1', debtor_id: 'd', debtor_name: 'Ana', debtor_surname: 'Lopez', due_date: '2024-05-31T00:00:00.000Z' } as never],
    [{ action_id: 'a1', debtor_id: 'd', debtor_name: 'Ana', debtor_surname: 'Lopez', type: 'CALL', due_date: '2024-05-03T00:00:00.000Z' } as never],
  );
  assert.deepEqual(
    entries.map((e) => [e.id, e.title, e.start, e.allDay, e.classNames[0]]),
    [
      ['manual-e1', 'Visit', '2024-05-02T10:00', false, 'plan-page__fc-event--manual'],
      ['payment-p1', 'Payment: Lopez, Ana', '2024-05-31', true, 'plan-page__fc-event--payment'],
      ['followup-a1', 'CALL: Lopez, Ana', '2024-05-03', true, 'plan-page__fc-event--followup'],
    ],
  );
});

test('a grid view gets a few all-day entries per day, in order, and the count of the rest', () => {
  const payment = (id: string, day: string) =>
    ({ debt_id: id, debtor_id: 'd', debtor_name: 'Ana', debtor_surname: 'Lopez', due_date: `${day}T00:00:00.000Z` }) as never;
  const followup = (id: string, day: string) =>
    ({ action_id: id, debtor_id: 'd', debtor_name: 'Ana', debtor_surname: 'Lopez', type: 'CALL', due_date: `${day}T00:00:00.000Z` }) as never;
  const events = [
    { id: 'timed', title: 'Visit', start_date: '2024-05-02T10:00', end_date: '2024-05-02T11:00', all_day: false } as never,
    { id: 'allday', title: 'Holiday', start_date: '2024-05-02T00:00', end_date: '2024-05-02T23:59', all_day: true } as never,
  ];
  const payments = [...Array.from({ length: 6 }, (_, i) => payment(`p${i}`, '2024-05-02')), payment('other', '2024-05-03')];
  const followups = [followup('f0', '2024-05-02'), followup('f1', '2024-05-03')];
  const { shown, extra } = gridEntries(events, payments, followups, 4);
  // The timed visit is never left out; the all-day holiday and the first three payments fill the day.
  assert.deepEqual(
    shown.map((e) => e.id),
    ['manual-timed', 'manual-allday', 'payment-p0', 'payment-p1', 'payment-p2', 'payment-other', 'followup-f1'],
  );
  assert.deepEqual([...extra], [['2024-05-02', 4]]);
  // The entries given are those the whole list has, in its order.
  const all = buildEntries(events, payments, followups);
  assert.deepEqual(gridEntries(events, payments, followups, 100).shown, all);
  assert.deepEqual([...gridEntries(events, payments, followups, 100).extra], []);
  const kept = new Set(shown.map((e) => e.id));
  assert.deepEqual(shown, all.filter((e) => kept.has(e.id)));
});

test('the month grid shows six weeks from the Sunday on or before the first of the month', () => {
  const cases: [Date, string, string][] = [
    // A month that begins on a Sunday starts its grid on its first day.
    [new Date(2026, 1, 14), '2026-02-01', '2026-03-15'],
    [new Date(2026, 11, 18), '2026-11-29', '2027-01-10'],
    [new Date(2024, 1, 29), '2024-01-28', '2024-03-10'],
    // Across a change of daylight saving time, whole local days.
    [new Date(2026, 2, 31, 23, 30), '2026-03-01', '2026-04-12'],
    [new Date(2026, 9, 1, 0, 0), '2026-09-27', '2026-11-08'],
  ];
  for (const [day, start, end] of cases) assert.deepEqual(monthGridRange(day), { start, end }, String(day));
});

test("amounts are shown in each locale's number format, whichever locale was used before", () => {
  const cases: [number | null, string | undefined, string][] = [
    [1234.5, 'en-US', '1,234.5'],
    [1234.5, 'de-DE', '1.234,5'],
    [0.12345, 'en-US', '0.123'],
    [1234567.891, 'fr-FR', '1\u202f234\u202f567,891'],
    [1234.5, 'en-US', '1,234.5'],
    [null, 'de-DE', '-'],
  ];
  for (const [value, locale, shown] of cases) assert.equal(formatAmount(value, locale), shown, `${value} in ${locale}`);
  assert.equal(formatAmount(42.25), (42.25).toLocaleString());
});
