import { useRef, useState } from 'react';
import { File as FileIcon, Trash2, Upload } from 'lucide-react';
import { api } from '../../api';
import { largestUpload, type UploadProgress } from '../../api/documents';
import { errorText } from '../../api/error-text';
import type { Document } from '../../api/types';
import { Button, Select } from '../../components';
import { formatFileSize, uploadProgressText, uploadShare, uploadTooLargeText } from '../../lib/format';
import { confirmAndRun, ListCard, type CardList } from './card-list';
import { documentCategories } from './record-options';

// The person's documents, and the upload row: a category and a file chosen in the page.
export function DocumentsCard({ debtorId, documents }: { debtorId: string; documents: CardList<Document> }) {
  const [category, setCategory] = useState('other');
  const [uploading, setUploading] = useState(false);
  const [progress, setProgress] = useState<UploadProgress | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const upload = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file || !debtorId) return;
    const fields = {
      entity_id: debtorId,
      entity_type: 'debtor',
      file_name: file.name,
      file_type: file.type || 'application/octet-stream',
      category,
      is_primary: false,
    };
    // Refused before anything is read or encoded: the request would pass the native side's limit.
    const largest = largestUpload(fields);
    if (file.size > largest) {
      documents.setError(uploadTooLargeText(file.name, file.size, largest));
      return;
    }
    setUploading(true);
    setProgress(null);
    documents.setError('');
    try {
      await api.uploadDocument({ ...fields, file_content: new Uint8Array(await file.arrayBuffer()) }, setProgress);
      await documents.load();
    } catch (err) {
      documents.setError(errorText(err));
    } finally {
      setUploading(false);
      setProgress(null);
    }
  };

  return (
    <ListCard
      title="Documents"
      list={documents.state}
      loadingText="Loading documents..."
      emptyText="No documents yet."
      render={(doc) => (
        <div className="debtor-profile__row" key={doc.id}>
          <FileIcon size={16} className="debtor-profile__file-icon" />
          <span className="debtor-profile__row-text">{doc.file_name}</span>
          <span className="debtor-profile__row-meta">
            {doc.category} - {formatFileSize(doc.file_size)}
          </span>
          <Button
            iconOnly
            variant="danger"
            title="Delete document"
            aria-label="Delete document"
            onClick={() =>
              void confirmAndRun(
                `Delete document "${doc.file_name}"?`,
                () => api.deleteDocument(doc.id),
                documents.load,
                documents.setError,
              )
            }
          >
            <Trash2 size={16} />
          </Button>
        </div>
      )}
      footer={
        <div className="debtor-profile__upload-row">
          <Select
            className="debtor-profile__category"
            aria-label="Document category"
            value={category}
            onChange={(e) => setCategory(e.target.value)}
          >
            {documentCategories.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </Select>
          {/* A button, so Tab reaches it; it opens the hidden file input's dialog. */}
          <Button
            variant="ghost"
            className={`debtor-profile__upload${uploading ? ' debtor-profile__upload--busy' : ''}`}
            disabled={uploading}
            onClick={() => fileInput.current?.click()}
          >
            <Upload size={16} />
            {uploading ? uploadProgressText(progress) : 'Choose file'}
          </Button>
          <input
            ref={fileInput}
            type="file"
            className="debtor-profile__file-input"
            tabIndex={-1}
            aria-hidden="true"
            disabled={uploading}
            onChange={(e) => void upload(e.currentTarget)}
          />
          {uploading && (
            <progress
              className="debtor-profile__upload-progress"
              aria-label="Upload progress"
              max={1}
              value={uploadShare(progress) ?? undefined}
            />
          )}
        </div>
      }
    />
  );
}
