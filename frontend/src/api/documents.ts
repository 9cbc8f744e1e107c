// Document commands: a debtor's stored files and photo.
import { invokeCommandWithArgsText } from './bridge';
import { byteArrayJson } from './byte-json';
import { call, callNoValue, orNull } from './call';
import type { DebtorPhoto, Document, DocumentInput } from './types';

// Where an upload stands: its bytes being written as JSON, the request being handed over, or the
// native side storing the file (no share known).
export type UploadProgress = { phase: 'encoding' | 'sending'; done: number } | { phase: 'storing' };

// The `input` record as JSON text with the file's bytes spliced in as their array of byte values,
// the same text JSON.stringify would give for the array form.
async function documentArgsText(input: DocumentInput, progress?: (p: UploadProgress) => void): Promise<Uint8Array<ArrayBuffer>[]> {
  const { file_content, ...fields } = input;
  const bytes = file_content instanceof Uint8Array ? file_content : Uint8Array.from(file_content);
  const content = await byteArrayJson(bytes, progress && ((done) => progress({ phase: 'encoding', done })));
  const encoder = new TextEncoder();
  const rest = JSON.stringify(fields);
  return [encoder.encode('{"input":{"file_content":'), content, encoder.encode(rest === '{}' ? '}}' : `,${rest.slice(1)}}`)];
}

export const documentsApi = {
  getDocuments: (entityId: string, entityType?: string | null) =>
    call<Document[]>('get_documents', { entityId, entityType: orNull(entityType) }),
  uploadDocument: async (input: DocumentInput, progress?: (p: UploadProgress) => void) => {
    const args = await documentArgsText(input, progress);
    const reply = invokeCommandWithArgsText<Document>(
      'upload_document',
      args,
      progress &&
        ((done) => {
          progress(done < 1 ? { phase: 'sending', done } : { phase: 'storing' });
        }),
    );
    return reply;
  },
  deleteDocument: (id: string) => call<boolean>('delete_document', { id }),
  setDebtorPhoto: (debtorId: string, sourceFilePath: string) => callNoValue('set_debtor_photo', { debtorId, sourceFilePath }),
  readDebtorPhoto: (debtorId: string) => call<DebtorPhoto | null>('read_debtor_photo', { debtorId }),
};
