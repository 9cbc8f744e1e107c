// The composer's checks before a send, in the order the agent meets them.
import { isEmail } from '../../lib/connector-codes';
import { trimSpace } from '../../lib/disclosure';

export const BODY_LIMIT = 1600;

export interface ComposerDraft {
  connector: string;
  recipient: string;
  subject: string;
  textToSend: string;
}

export function composerProblem(draft: ComposerDraft): string {
  if (draft.connector === '') return 'No connector is enabled on this device.';
  if (draft.recipient.trim() === '') return 'Recipient is required.';
  if (isEmail(draft.connector) && draft.subject.trim() === '') return 'Subject is required for email.';
  if (trimSpace(draft.textToSend) === '') return 'Message body is required.';
  return '';
}

// The subject a send carries: the trimmed text for an e-mail connector, none for any other.
export const subjectToSend = (connector: string, subject: string): string | null => (isEmail(connector) ? subject.trim() : null);
