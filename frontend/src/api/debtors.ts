// Debtor commands: the people of the case records, primary debtors and related persons.
import { call, callList, recordInput } from './call';
import type { Debtor, DebtorFields, DebtTotal, RelationRole } from './types';
import { DebtorInputRules } from './host-records';

// A left-out data is written as the empty object.
export const debtorInput = (fields: DebtorFields) => recordInput(fields, { ...DebtorInputRules, data: { or: {} } });

export const debtorsApi = {
  getDebtors: () => call<Debtor[]>('get_debtors'),
  getDebtor: (id: string) => call<Debtor | null>('get_debtor', { id }),
  insertDebtor: (fields: DebtorFields) => call<Debtor>('insert_debtor', { input: debtorInput(fields) }),
  updateDebtor: (id: string, fields: DebtorFields) => call<Debtor>('update_debtor', { id, input: debtorInput(fields) }),
  deleteDebtor: (id: string) => call<boolean>('delete_debtor', { id }),
  searchDebtors: (query: string) => call<Debtor[]>('search_debtors', { query }),
  getDebtorCount: () => call<number>('get_debtor_count'),
  getRelatedDebtorRoles: () => call<RelationRole[]>('get_related_debtor_roles'),
  getDebtorDebtTotals: () => call<DebtTotal[]>('get_debtor_debt_totals'),
  insertRelatedDebtor: (fields: DebtorFields, role: string) =>
    call<Debtor>('insert_related_debtor', { input: debtorInput(fields), role }),
  cleanupOrphanedRelatedDebtors: () => call<number>('cleanup_orphaned_related_debtors'),
  // With `first`, a long list's first `count` debtors go to it before the whole list is read.
  getPrimaryDebtors: (first?: { count: number; take: (debtors: Debtor[]) => void }) =>
    first ? callList<Debtor>('get_primary_debtors', {}, first.count, first.take) : call<Debtor[]>('get_primary_debtors'),
  searchPrimaryDebtors: (query: string) => call<Debtor[]>('search_primary_debtors', { query }),
  getPrimaryDebtorRelations: () => call<RelationRole[]>('get_primary_debtor_relations'),
};
