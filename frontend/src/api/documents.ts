// Document commands: a debtor's stored files and photo.
import { call, callNoValue, orNull } from './call';
import type { DebtorPhoto, Document, DocumentInput } from './types';

export const documentsApi = {
  getDocuments: (entityId: string, entityType?: string | null) =>
    call<Document[]>('get_documents', { entityId, entityType: orNull(entityType) }),
  uploadDocument: (input: DocumentInput) => call<Document>('upload_document', { input }),
  deleteDocument: (id: string) => call<boolean>('delete_document', { id }),
  setDebtorPhoto: (debtorId: string, sourceFilePath: string) => callNoValue('set_debtor_photo', { debtorId, sourceFilePath }),
  readDebtorPhoto: (debtorId: string) => call<DebtorPhoto | null>('read_debtor_photo', { debtorId }),
};
