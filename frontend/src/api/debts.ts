// Debt commands.
import { call, recordInput } from './call';
import type { Debt, DebtFields } from './types';
import { DebtInputRules } from './host-records';

export const debtInput = (fields: DebtFields) => recordInput(fields, DebtInputRules);

export const debtsApi = {
  getDebts: (debtorId: string) => call<Debt[]>('get_debts', { debtorId }),
  insertDebt: (fields: DebtFields) => call<Debt>('insert_debt', { input: debtInput(fields) }),
  updateDebt: (id: string, fields: DebtFields) => call<Debt>('update_debt', { id, input: debtInput(fields) }),
  deleteDebt: (id: string) => call<boolean>('delete_debt', { id }),
};
