import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addLocalDays,
  dateInputToStored,
  formatDueDate,
  formatLocalDate,
  formatLocalDateTime,
  storedToDateInput,
  toLocalInputValue,
} from '../../src/lib/dates';

const zone = process.env.TZ ?? 'local';

test(`a date input is stored as that day's midnight UTC and reads back unchanged (${zone})`, () => {
  const cases: [string, string | null][] = [
    ['2024-05-01', '2024-05-01T00:00:00.000Z'],
    ['2024-12-31', '2024-12-31T00:00:00.000Z'],
    ['2024-02-29', '2024-02-29T00:00:00.000Z'],
    ['0099-01-01', '0099-01-01T00:00:00.000Z'],
    ['', null],
  ];
  for (const [input, stored] of cases) {
    assert.equal(dateInputToStored(input), stored, input);
    assert.equal(storedToDateInput(stored), input, input);
  }
});

test(`a stored due date keeps its calendar day when shown (${zone})`, () => {
  const cases: [string | null, string][] = [
    ['2024-05-01T00:00:00.000Z', new Date(2024, 4, 1).toLocaleDateString('en-US')],
    ['2024-01-01T23:59:59.999Z', new Date(2024, 0, 1).toLocaleDateString('en-US')],
    ['2024-03-10', new Date(2024, 2, 10).toLocaleDateString('en-US')],
    [null, '-'],
    ['', '-'],
    ['soon', 'soon'],
    ['2024/05/01', '2024/05/01'],
  ];
  for (const [stored, shown] of cases) assert.equal(formatDueDate(stored, 'en-US'), shown, String(stored));
  assert.equal(formatDueDate('2024-05-01T00:00:00.000Z', 'en-US'), '5/1/2024');
  // Each locale its own text, whichever came before.
  for (const [locale, shown] of [['de-DE', '1.5.2024'], ['en-GB', '01/05/2024'], ['en-US', '5/1/2024'], ['de-DE', '1.5.2024']])
    assert.equal(formatDueDate('2024-05-01T00:00:00.000Z', locale), shown, locale);
});

test(`local dates and date-times are written from the local calendar (${zone})`, () => {
  const d = new Date(2024, 0, 5, 7, 3, 59);
  assert.equal(formatLocalDate(d), '2024-01-05');
  assert.equal(formatLocalDateTime(d), '2024-01-05T07:03');
  assert.equal(formatLocalDate(addLocalDays(new Date(2024, 0, 31, 23, 30), 30)), '2024-03-01');
  assert.equal(formatLocalDate(addLocalDays(new Date(2023, 11, 15), 30)), '2024-01-14');
});

test(`stored event times become local input values (${zone})`, () => {
  const cases: [string, string][] = [
    ['', ''],
    ['2024-06-01T09:30', '2024-06-01T09:30'],
    ['not a date at all, really', 'not a date at al'],
  ];
  for (const [stored, value] of cases) assert.equal(toLocalInputValue(stored), value, stored);
  const instant = '2024-06-01T09:30:00.000Z';
  assert.equal(toLocalInputValue(instant), formatLocalDateTime(new Date(instant)));
});
