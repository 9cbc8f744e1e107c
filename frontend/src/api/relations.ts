// Relation commands: guarantors and pledgers of a debtor.
import { call } from './call';
import type { DebtorRelation, DebtorRelationInput } from './types';

export const relationsApi = {
  getDebtorRelations: (debtorId: string) => call<DebtorRelation[]>('get_debtor_relations', { debtorId }),
  insertDebtorRelation: (input: DebtorRelationInput) => call<DebtorRelation>('insert_debtor_relation', { input }),
  deleteDebtorRelation: (id: string) => call<boolean>('delete_debtor_relation', { id }),
};
