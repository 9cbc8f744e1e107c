// Collateral of a pledger: kept only when a part of it is filled; guarantors carry none.
import type { Debtor, DebtorFields, Json, JsonObject } from '../../api/types';

export interface Collateral {
  type: string;
  description: string;
}

export function collateralValue(role: string, type: string, description: string): Collateral | null {
  if (role !== 'PLEDGER') return null;
  if (type.trim() === '' && description.trim() === '') return null;
  return { type: type.trim(), description: description.trim() };
}

export function asObject(data: Json | undefined): JsonObject | null {
  return data !== null && data !== undefined && typeof data === 'object' && !Array.isArray(data) ? data : null;
}

// A linked person as saved with its collateral: every other field as stored, so that a field this
// form does not show is never written over.
export function withCollateral(person: Debtor, collateral: Collateral): DebtorFields {
  return { ...person, data: { ...(asObject(person.data) ?? {}), collateral: { ...collateral } } };
}

// The collateral stored in a debtor's data, each part only when it is a text.
export function storedCollateral(data: Json | undefined): { type?: string; description?: string } | null {
  const collateral = asObject(asObject(data)?.collateral);
  if (!collateral) return null;
  return {
    type: typeof collateral.type === 'string' ? collateral.type : undefined,
    description: typeof collateral.description === 'string' ? collateral.description : undefined,
  };
}

// "Collateral: {type} - {description}" with the parts present, or "-".
export function collateralText(collateral: { type?: string; description?: string } | undefined): string {
  const parts = [collateral?.type, collateral?.description].filter((p): p is string => Boolean(p));
  return parts.length === 0 ? '-' : `Collateral: ${parts.join(' - ')}`;
}
