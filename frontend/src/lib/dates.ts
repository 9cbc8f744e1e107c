// Date texts of the screens. Stored due dates are calendar days (the forms write that day's
// midnight UTC), so they are shown from their first ten characters and never pass through the
// local time zone; calendar entries and "today" are local.

const pad2 = (n: number) => String(n).padStart(2, '0');
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

// A date input's YYYY-MM-DD as that day's midnight UTC with milliseconds; empty gives null.
export function dateInputToStored(value: string): string | null {
  if (value === '') return null;
  return DATE_ONLY.test(value) ? `${value}T00:00:00.000Z` : value;
}

// A stored date back into a date input: its first ten characters.
export function storedToDateInput(value: string | null | undefined): string {
  return value ? value.slice(0, 10) : '';
}

export function formatLocalDate(date: Date): string {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

export function formatLocalDateTime(date: Date): string {
  return `${formatLocalDate(date)}T${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

export function addLocalDays(date: Date, days: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

// A stored date-time as the value of a local date-time input.
export function toLocalInputValue(value: string | null | undefined): string {
  if (!value) return '';
  const parsed = new Date(value);
  if (Number.isNaN(parsed.getTime())) return value.slice(0, 16);
  return formatLocalDateTime(parsed);
}

// A due date as the locale's date text of its calendar day; "-" when absent.
export function formatDueDate(value: string | null | undefined, locale?: string): string {
  if (!value) return '-';
  const head = value.slice(0, 10);
  const parts = head.split('-');
  if (parts.length !== 3) return head;
  const [year, month, day] = parts.map((p) => Number(p));
  if (![year, month, day].every(Number.isInteger)) return head;
  const date = new Date(year, month - 1, day);
  if (Number.isNaN(date.getTime())) return head;
  date.setFullYear(year);
  return dateFormat(locale).format(date);
}

// toLocaleDateString builds a new formatter on every call, which costs a long list's rows most of
// their drawing time; the same formatter gives the same text.
const dateFormats = new Map<string | undefined, Intl.DateTimeFormat>();
function dateFormat(locale: string | undefined): Intl.DateTimeFormat {
  let format = dateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale);
    dateFormats.set(locale, format);
  }
  return format;
}

// A timestamp (created_at and the like) as local date and time.
export function formatTimestamp(value: string | null | undefined, locale?: string): string {
  if (!value) return '-';
  const parsed = new Date(value);
  return Number.isNaN(parsed.getTime()) ? value : parsed.toLocaleString(locale);
}
