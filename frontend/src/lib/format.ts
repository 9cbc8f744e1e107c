// Small text rules shared by the screens.
import type { DebtTotal, Json } from '../api/types';

export function formatAmount(value: number | null | undefined, locale?: string): string {
  if (value === null || value === undefined) return '-';
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale);
    numberFormats.set(locale, format);
  }
  return format.format(value);
}

// toLocaleString builds a new formatter on every call; the same formatter gives the same text.
const numberFormats = new Map<string | undefined, Intl.NumberFormat>();

// The leading decimal number of the text; null when there is none or it is negative.
export function parseAmount(text: string): number | null {
  const value = Number.parseFloat(text);
  if (!Number.isFinite(value) || value < 0) return null;
  return value;
}

// The leading whole number (base 10) of the text; null when there is none or it is negative.
export function parseWholeNumber(text: string): number | null {
  const value = Number.parseInt(text.trim(), 10);
  if (!Number.isSafeInteger(value) || value < 0) return null;
  return value;
}

export function initialsOf(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '?';
  if (words.length === 1) return [...words[0]].slice(0, 2).join('').toUpperCase();
  const first = [...words[0]][0];
  const last = [...words[words.length - 1]][0];
  return `${first}${last}`.toUpperCase();
}

export function formatFileSize(size: number | null | undefined): string {
  if (!size) return '0 B';
  if (size < 1024) return `${size} B`;
  if (size < 1048576) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / 1048576).toFixed(1)} MB`;
}

// A file too large to upload, with the largest that can be: exact in bytes, rounded in MB.
export function uploadTooLargeText(name: string, size: number, largest: number, locale?: string): string {
  const bytes = (n: number) => `${n.toLocaleString(locale)} bytes`;
  return `"${name}" is too large to upload (${bytes(size)}). The largest file that can be uploaded is ${bytes(largest)} (${formatFileSize(largest)}).`;
}

export function truncate(text: string | null | undefined, limit: number): string {
  if (!text) return '-';
  const chars = [...text];
  return chars.length <= limit ? text : `${chars.slice(0, limit).join('')}...`;
}

export function dashIfEmpty(text: string | null | undefined): string {
  return text ? text : '-';
}

export function personLabel(surname: string, name: string): string {
  return `${surname}, ${name}`;
}

export function hasOptedOut(data: Json | undefined, channel: string): boolean {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return false;
  const optOut = data.opt_out;
  if (optOut === null || typeof optOut !== 'object' || Array.isArray(optOut)) return false;
  return optOut[channel] === true;
}

export interface CurrencyTotal {
  currency: string;
  amount: number;
}

// Sums by currency code (in reply order), then orders the codes.
export function totalsByCurrency(totals: DebtTotal[]): CurrencyTotal[] {
  const sums = new Map<string, number>();
  for (const t of totals) sums.set(t.currency, (sums.get(t.currency) ?? 0) + (t.total_amount ?? 0));
  return [...sums.entries()]
    .map(([currency, amount]) => ({ currency, amount }))
    .sort((a, b) => (a.currency < b.currency ? -1 : a.currency > b.currency ? 1 : 0));
}

type UploadProgress = { phase: 'encoding' | 'sending'; done: number } | { phase: 'storing' };

// One share over the page's part of an upload: writing the bytes is the first tenth, handing them
// over the rest; null while the native side stores the file (it gives no share of that).
export function uploadShare(progress: UploadProgress | null): number | null {
  if (progress === null) return 0;
  if (progress.phase === 'storing') return null;
  return progress.phase === 'encoding' ? progress.done * 0.1 : 0.1 + progress.done * 0.9;
}

// The upload button's text while a document goes out.
export function uploadProgressText(progress: UploadProgress | null): string {
  const share = uploadShare(progress);
  return share === null ? 'Saving...' : `Uploading... ${Math.floor(share * 100)}%`;
}
