import { useState } from 'react';
import { api } from '../../api';
import type { Communication } from '../../api/types';
import { Field, FormModal, Input, Textarea, useSubmit } from '../../components';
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
  const { saving, error, setError, run } = useSubmit();

  const save = async () => {
    let seconds: number | null = null;
    if (type === 'CALL' && duration.trim() !== '') {
      seconds = parseWholeNumber(duration);
      if (seconds === null) {
        setError('Duration must be a non-negative whole number');
        return;
      }
    }
    await run(async () => {
      onSaved(
        await api.insertCommunication({
          debtor_id: debtorId,
          type,
          direction,
          content: content === '' ? null : content,
          duration: seconds,
        }),
      );
    }, 'Failed to save communication');
  };

  return (
    <FormModal
      title="Log Communication"
      saving={saving}
      error={error}
      submitLabel="Log Communication"
      onSubmit={() => void save()}
      onClose={onClose}
    >
      <div className="form-modal__fields">
        <div className="form-modal__row">
          <Field htmlFor="communication-type" label="Type">
            <CodeSelect id="communication-type" value={type} options={COMMUNICATION_TYPES} onChange={setType} />
          </Field>
          <Field htmlFor="communication-direction" label="Direction">
            <CodeSelect
              id="communication-direction"
              value={direction}
              options={COMMUNICATION_DIRECTIONS}
              onChange={setDirection}
            />
          </Field>
        </div>
        <Field htmlFor="communication-content" label="Content">
          <Textarea id="communication-content" value={content} onChange={(e) => setContent(e.target.value)} />
        </Field>
        {type === 'CALL' && (
          <Field htmlFor="communication-duration" label="Duration (seconds, optional)">
            <Input
              id="communication-duration"
              type="number"
              min="0"
              step="1"
              value={duration}
              onChange={(e) => setDuration(e.target.value)}
            />
          </Field>
        )}
      </div>
    </FormModal>
  );
}
