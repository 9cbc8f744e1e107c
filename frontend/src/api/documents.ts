// Document commands: a debtor's stored files and photo.
import { fixedText, invokeCommandWithArgsWriter, joinedText, MAX_REQUEST_BYTES, requestText, type TextWriter } from './bridge';
import { byteArrayJsonWriter } from './byte-json';
import { call, callNoValue, orNull } from './call';
import type { DebtorPhoto, Document, DocumentInput } from './types';

// Where an upload stands: its bytes being written as JSON, the request being handed over, or the
// native side storing the file (no share known).
export type UploadProgress = { phase: 'encoding' | 'sending'; done: number } | { phase: 'storing' };

// The `input` record as JSON text with the file's bytes spliced in as their array of byte values,
// the same text JSON.stringify would give for the array form.
function documentArgsText(input: DocumentInput, encoded?: (done: number) => void): TextWriter {
  const { file_content, ...fields } = input;
  const bytes = file_content instanceof Uint8Array ? file_content : Uint8Array.from(file_content);
  const rest = JSON.stringify(fields);
  return joinedText([
    fixedText('{"input":{"file_content":'),
    byteArrayJsonWriter(bytes, encoded),
    fixedText(rest === '{}' ? '}}' : `,${rest.slice(1)}}`),
  ]);
}

// The largest file whose upload request fits the native side's limit whatever its bytes are: a byte
// takes at most four characters ("255,"), and n bytes at most 4n + 1 with the brackets, where no
// bytes take the two of "[]".
export function largestUpload(fields: Omit<DocumentInput, 'file_content'>): number {
  const empty = requestText('upload_document', documentArgsText({ ...fields, file_content: new Uint8Array(0) })).size;
  return Math.max(0, Math.floor((MAX_REQUEST_BYTES - empty + 1) / 4));
}

export const documentsApi = {
  getDocuments: (entityId: string, entityType?: string | null) =>
    call<Document[]>('get_documents', { entityId, entityType: orNull(entityType) }),
  // The bytes are encoded as the request goes out: progress tells the encoding until it ends,
  // then the rest of the handing over, then the storing.
  uploadDocument: (input: DocumentInput, progress?: (p: UploadProgress) => void) => {
    let encoding = true;
    let handedOver = 0;
    const args = documentArgsText(
      input,
      progress &&
        ((done) => {
          if (!encoding) return;
          progress({ phase: 'encoding', done });
          if (done < 1) return;
          encoding = false;
          progress({ phase: 'sending', done: handedOver });
        }),
    );
    return invokeCommandWithArgsWriter<Document>(
      'upload_document',
      args,
      progress &&
        ((done) => {
          handedOver = done;
          if (!encoding) progress(done < 1 ? { phase: 'sending', done } : { phase: 'storing' });
        }),
    );
  },
  deleteDocument: (id: string) => call<boolean>('delete_document', { id }),
  setDebtorPhoto: (debtorId: string, sourceFilePath: string) => callNoValue('set_debtor_photo', { debtorId, sourceFilePath }),
  readDebtorPhoto: (debtorId: string) => call<DebtorPhoto | null>('read_debtor_photo', { debtorId }),
};
