// Debt commands.
import { call, recordInput } from './call';
import type { Debt, DebtFields } from './types';

export const debtInput = (fields: DebtFields) =>
  recordInput(fields, {
    debtor_id: 'given',
    amount: 'given',
    currency: 'or-null',
    status: 'or-null',
    due_date: 'or-null',
    description: 'or-null',
    data: 'or-null',
  });

export const debtsApi = {
  getDebts: (debtorId: string) => call<Debt[]>('get_debts', { debtorId }),
  insertDebt: (fields: DebtFields) => call<Debt>('insert_debt', { input: debtInput(fields) }),
  updateDebt: (id: string, fields: DebtFields) => call<Debt>('update_debt', { id, input: debtInput(fields) }),
  deleteDebt: (id: string) => call<boolean>('delete_debt', { id }),
};
