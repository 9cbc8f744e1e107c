import { call, callList } from './bridge';

export { call, callList };

// How the methods write an `input` record: every field of it, a missing optional value as null,
// anything else (an empty text, 0, false) as given.
export const orNull = <T>(value: T | null | undefined): T | null => (value === undefined || value === null ? null : value);

// How each field is written: as given (a required field) or with a missing value as null (an
// optional one). The host's tables give each input record its rules (host-records.ts); the type
// checks that every field of the record type is written, and with the right rule.
// A field the page may leave out but the host requires names its default instead: { or: value }.
export type InputShape<F> = {
  [K in keyof F]-?: undefined extends F[K] ? 'or-null' | { or: Exclude<F[K], undefined | null> } : 'given';
};
export type Input<F> = { [K in keyof F]-?: undefined extends F[K] ? Exclude<F[K], undefined> | null : F[K] };

export function recordInput<F extends object>(fields: F, shape: InputShape<F>): Input<F> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(shape) as (keyof F & string)[]) {
    const rule = shape[key] as 'given' | 'or-null' | { or: unknown };
    out[key] = rule === 'given' ? fields[key] : rule === 'or-null' ? orNull(fields[key]) : (fields[key] ?? rule.or);
  }
  return out as Input<F>;
}

// For the methods that resolve with no value, whatever the command replied.
export const callNoValue = async (cmd: string, args: Record<string, unknown>): Promise<void> => {
  await call(cmd, args);
};
