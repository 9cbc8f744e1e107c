// Communication commands: the log of calls, messages and visits.
import { call, recordInput } from './call';
import type { Communication, CommunicationFields } from './types';

export const communicationInput = (fields: CommunicationFields) =>
  recordInput(fields, {
    debtor_id: 'given',
    type: 'given',
    direction: 'given',
    content: 'or-null',
    duration: 'or-null',
    data: 'or-null',
  });

export const communicationsApi = {
  getCommunications: (debtorId: string) => call<Communication[]>('get_communications', { debtorId }),
  insertCommunication: (fields: CommunicationFields) =>
    call<Communication>('insert_communication', { input: communicationInput(fields) }),
  deleteCommunication: (id: string) => call<boolean>('delete_communication', { id }),
};
