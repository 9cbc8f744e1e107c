// The one way a failed call becomes the text a screen shows.
//
// Screen rule (the default): an error object gives its message, any other value its text; the
// fallback replaces an empty result. Gate rule (sign-in, password and enrollment screens): an
// error object gives its message, a text gives itself, and only any other value gives the fallback.
export type ErrorRule = 'screen' | 'gate';

export function errorText(error: unknown, fallback = '', rule: ErrorRule = 'screen'): string {
  if (error instanceof Error) return rule === 'screen' && error.message === '' ? fallback : error.message;
  if (typeof error === 'string') return rule === 'screen' && error === '' ? fallback : error;
  if (rule === 'gate') return fallback;
  const text = String(error);
  return text === '' ? fallback : text;
}
