// Communication commands: the log of calls, messages and visits.
import { call, recordInput } from './call';
import type { Communication, CommunicationFields } from './types';
import { CommunicationInputRules } from './host-records';

export const communicationInput = (fields: CommunicationFields) => recordInput(fields, CommunicationInputRules);

export const communicationsApi = {
  getCommunications: (debtorId: string) => call<Communication[]>('get_communications', { debtorId }),
  insertCommunication: (fields: CommunicationFields) =>
    call<Communication>('insert_communication', { input: communicationInput(fields) }),
  deleteCommunication: (id: string) => call<boolean>('delete_communication', { id }),
};
