import { useState } from 'react';
import { api } from '../../api/api';
import { screenErrorText } from '../../api/bridge';
import type { Communication } from '../../api/types';
import { Button, ErrorBanner, Input, Label, Modal, Textarea } from '../../components';
import { parseWholeNumber } from '../../lib/format';
import { CodeSelect } from './CodeSelect';
import { COMMUNICATION_DIRECTIONS, COMMUNICATION_TYPES } from './record-options';

export interface CommunicationEditModalProps {
  debtorId: string;
  onSaved: (communication: Communication) => void;
  onClose: () => void;
}

export function CommunicationEditModal({ debtorId, onSaved, onClose }: CommunicationEditModalProps) {
  const [type, setType] = useState('CALL');
  const [direction, setDirection] = useState('OUTBOUND');
  const [content, setContent] = useState('');
  const [duration, setDuration] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  const save = async () => {
    let seconds: number | null = null;
    if (type === 'CALL' && duration.trim() !== '') {
      seconds = parseWholeNumber(duration);
      if (seconds === null) {
        setError('Duration must be a non-negative whole number');
        return;
      }
    }
    setSaving(true);
    setError('');
    try {
      onSaved(
        await api.insertCommunication({
          debtor_id: debtorId,
          type,
          direction,
          content: content === '' ? null : content,
          duration: seconds,
        }),
      );
    } catch (err) {
      setError(screenErrorText(err, 'Failed to save communication'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      closeOnOverlayClick={false}
      title="Log Communication"
      footer={
        <>
          <Button variant="ghost" onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? 'Saving...' : 'Log Communication'}
          </Button>
        </>
      }
    >
      {error !== '' && (
        <div className="communication-edit-modal__error">
          <ErrorBanner message={error} />
        </div>
      )}
      <div className="communication-edit-modal__fields">
        <div className="communication-edit-modal__row">
          <div>
            <Label htmlFor="communication-type">Type</Label>
            <CodeSelect id="communication-type" value={type} options={COMMUNICATION_TYPES} onChange={setType} />
          </div>
          <div>
            <Label htmlFor="communication-direction">Direction</Label>
            <CodeSelect
              id="communication-direction"
              value={direction}
              options={COMMUNICATION_DIRECTIONS}
              onChange={setDirection}
            />
          </div>
        </div>
        <div>
          <Label htmlFor="communication-content">Content</Label>
          <Textarea id="communication-content" value={content} onChange={(e) => setContent(e.target.value)} />
        </div>
        {type === 'CALL' && (
          <div>
            <Label htmlFor="communication-duration">Duration (seconds, optional)</Label>
            <Input
              id="communication-duration"
              type="number"
              min="0"
              step="1"
              value={duration}
              onChange={(e) => setDuration(e.target.value)}
            />
          </div>
        )}
      </div>
    </Modal>
  );
}
