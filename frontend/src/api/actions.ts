// Action commands: a debtor's tasks, and the work list across all debtors.
import { call, recordInput } from './call';
import type { Action, ActionFields, ActionWithDebtor } from './types';
import { ActionInputRules } from './host-records';

export const actionInput = (fields: ActionFields) => recordInput(fields, ActionInputRules);

export const actionsApi = {
  getActions: (debtorId: string) => call<Action[]>('get_actions', { debtorId }),
  getAllActions: () => call<ActionWithDebtor[]>('get_all_actions'),
  insertAction: (fields: ActionFields) => call<Action>('insert_action', { input: actionInput(fields) }),
  updateAction: (id: string, fields: ActionFields) => call<Action>('update_action', { id, input: actionInput(fields) }),
  deleteAction: (id: string) => call<boolean>('delete_action', { id }),
};
