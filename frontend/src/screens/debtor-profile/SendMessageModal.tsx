import './send-message-modal.css';
import { useEffect, useId, useRef, useState } from 'react';
import { X } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import type { LocalConnector } from '../../api/types';
import { Button, ErrorBanner, useDialogLayer, useMounted } from '../../components';
import {
  chooseConnector,
  defaultRecipientFor,
  isEmail,
  offeredConnectors,
  recipientLabelFor,
  recipientPlaceholderFor,
  type Channel,
} from '../../lib/connector-codes';
import { withDisclosure } from '../../lib/disclosure';
import { BODY_LIMIT, composerProblem, subjectToSend } from './composer-rules';
import { beginFreeMessage, endFreeMessage, mayHaveReachedProvider, useFreeMessageFlight } from './free-message-flight';

export interface ComposerPrefill {
  recommendation_id?: string;
  subject?: string | null;
  body?: string;
}

export interface SendMessageModalProps {
  debtorId: string;
  debtorName: string;
  presetConnectorCode?: string;
  mode?: 'direct' | 'copilot';
  prefill?: ComposerPrefill;
  channelFilter?: Channel;
  onClose: () => void;
  onSent: () => void;
}

// The one dialog that sends a message to a debtor: a free message through a delivery connector,
// or an accepted recommendation. It previews the body with the disclosure text appended.
export function SendMessageModal(props: SendMessageModalProps) {
  const { debtorId, debtorName, presetConnectorCode, mode = 'direct', prefill, channelFilter, onClose, onSent } = props;
  const [offered, setOffered] = useState<LocalConnector[]>([]);
  const [connector, setConnector] = useState('');
  const [contact, setContact] = useState({ phone: '', email: '' });
  const [recipient, setRecipient] = useState('');
  const [subject, setSubject] = useState(prefill?.subject ?? '');
  const [body, setBody] = useState(prefill?.body ?? '');
  const [disclosure, setDisclosure] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');
  const overlay = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDialogLayer(box, { overlay, closeSelector: '.send-message-modal__close' });
  const mounted = useMounted();
  // A load that answers after the agent chose a connector or typed a recipient keeps their choice.
  const chosenByAgent = useRef({ connector: false, recipient: false });
  const connectorNow = useRef(connector);
  connectorNow.current = connector;
  // A free message to this debtor from any composer, this one included.
  const flight = useFreeMessageFlight(debtorId);
  const busy = sending || flight.sending;

  useEffect(() => {
    let current = true;
    void (async () => {
      try {
        const [connectors, debtor, text] = await Promise.all([api.listLocalConnectors(), api.getDebtor(debtorId), api.getDisclosureText()]);
        if (!current) return;
        const list = offeredConnectors(connectors, channelFilter);
        const details = { phone: debtor?.phone ?? '', email: debtor?.email ?? '' };
        const chosen = chooseConnector(list, presetConnectorCode);
        setOffered(list);
        setContact(details);
        setDisclosure(text);
        const agent = chosenByAgent.current;
        const kept = connectorNow.current;
        if (agent.connector && list.some((c) => c.connector_code === kept)) {
          if (!agent.recipient) setRecipient(defaultRecipientFor(kept, details));
        } else {
          setConnector(chosen);
          if (!agent.recipient) setRecipient(defaultRecipientFor(chosen, details));
        }
      } catch (err) {
        if (current) setError(errorText(err));
      }
    })();
    return () => {
      current = false;
    };
  }, [debtorId, presetConnectorCode, prefill?.recommendation_id, prefill?.subject, prefill?.body, channelFilter]);

  const textToSend = withDisclosure(body, disclosure);
  const email = isEmail(connector);

  const changeConnector = (code: string) => {
    chosenByAgent.current = { connector: true, recipient: false };
    setConnector(code);
    setRecipient(defaultRecipientFor(code, contact));
    setSubject('');
  };

  const send = async () => {
    const problem = composerProblem({ connector, recipient, subject, textToSend });
    if (problem !== '') {
      setError(problem);
      return;
    }
    if (mode === 'copilot' && !prefill?.recommendation_id) {
      setError('Missing recommendation id.');
      return;
    }
    if (flight.sending) return;
    const free = mode !== 'copilot';
    if (free && !beginFreeMessage(debtorId)) return;
    setSending(true);
    setError('');
    try {
      if (!free) {
        await api.sendRecommendation({
          recommendationId: prefill?.recommendation_id ?? '',
          connectorCode: connector,
          to: recipient.trim(),
          subject: subjectToSend(connector, subject),
          draftBody: body,
        });
      } else {
        await api.sendConnectorMessage({
          connectorCode: connector,
          debtorId,
          to: recipient.trim(),
          body: textToSend,
          subject: subjectToSend(connector, subject),
        });
      }
      if (free) endFreeMessage(debtorId, 'sent');
      onSent();
    } catch (err) {
      const text = errorText(err);
      if (free) endFreeMessage(debtorId, mayHaveReachedProvider(text) ? 'unknown' : 'refused');
      if (mounted.current) setError(text);
    } finally {
      if (mounted.current) setSending(false);
    }
  };

  return (
    <div ref={overlay} className="send-message-modal__overlay">
      <div ref={box} className="send-message-modal" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="send-message-modal__header">
          <h2 id={titleId} className="send-message-modal__title">Send to {debtorName}</h2>
          <button type="button" className="send-message-modal__close" aria-label="Close" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <div className="send-message-modal__body">
          <ErrorBanner message={error} />
          {flight.mayHaveBeenDelivered && !busy && (
            <p className="send-message-modal__notice" role="status">
              The provider did not confirm the last message to {debtorName}, so it may have been delivered. Check the provider's
              log before you send it again.
            </p>
          )}
          {offered.length === 0 ? (
            <p className="send-message-modal__muted">No connector is enabled on this device. Ask your administrator to enable one.</p>
          ) : (
            <>
              {offered.length > 1 && (
                <label className="send-message-modal__field">
                  <span className="send-message-modal__label">Send via</span>
                  <select className="send-message-modal__select" value={connector} onChange={(e) => changeConnector(e.target.value)}>
                    {offered.map((c) => (
                      <option key={c.connector_code} value={c.connector_code}>
                        {c.connector_code}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              <label className="send-message-modal__field">
                <span className="send-message-modal__label">{recipientLabelFor(connector)}</span>
                <input
                  className="send-message-modal__input"
                  value={recipient}
                  placeholder={recipientPlaceholderFor(connector)}
                  onChange={(e) => {
                    chosenByAgent.current.recipient = true;
                    setRecipient(e.target.value);
                  }}
                />
              </label>
              {email && (
                <label className="send-message-modal__field">
                  <span className="send-message-modal__label">Subject</span>
                  <input className="send-message-modal__input" value={subject} placeholder="Subject" onChange={(e) => setSubject(e.target.value)} />
                </label>
              )}
              <label className="send-message-modal__field">
                <span className="send-message-modal__label">Message</span>
                <textarea
                  className="send-message-modal__textarea"
                  rows={5}
                  maxLength={BODY_LIMIT}
                  value={body}
                  placeholder="Type your message..."
                  onChange={(e) => setBody(e.target.value)}
                />
                <span className="send-message-modal__hint">
                  {body.length} / {BODY_LIMIT}
                </span>
              </label>
              {textToSend !== body && (
                <div className="send-message-modal__field">
                  <span className="send-message-modal__label">Preview (what will be sent)</span>
                  <pre className="send-message-modal__preview">{textToSend}</pre>
                </div>
              )}
            </>
          )}
        </div>
        <div className="send-message-modal__footer">
          <Button variant="ghost" disabled={busy} onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy || offered.length === 0} onClick={() => void send()}>
            {busy ? 'Sending...' : flight.mayHaveBeenDelivered ? 'Send again' : 'Send'}
          </Button>
        </div>
      </div>
    </div>
  );
}
