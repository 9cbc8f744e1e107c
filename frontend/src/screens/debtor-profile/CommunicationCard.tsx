import './communication-card.css';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { Mail, MessageSquare, Phone, X } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import type { LocalConnector } from '../../api/types';
import { Button, ErrorBanner, useDialogLayer } from '../../components';
import { connectorDisplayName, isEmail, isSms } from '../../lib/connector-codes';
import { SendMessageModal } from './SendMessageModal';

// The profile's "Communication" card: one button per enabled SMS and e-mail connector, each
// opening the composer on that connector, and the voice call notice.
export function CommunicationCard({ debtorId, debtorName, onSent }: { debtorId: string; debtorName: string; onSent: () => void }) {
  const [connectors, setConnectors] = useState<LocalConnector[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [composing, setComposing] = useState<string | null>(null);
  const [calling, setCalling] = useState(false);

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const list = await api.listLocalConnectors();
        if (alive) setConnectors(list.filter((c) => c.status === 'ENABLED'));
      } catch (err) {
        if (alive) setError(errorText(err));
      } finally {
        if (alive) setLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div className="communication-card">
      <CommunicationCardView
        connectors={connectors}
        loading={loading}
        error={error}
        onCompose={setComposing}
        onCall={() => setCalling(true)}
      />
      {composing !== null && (
        <SendMessageModal
          key={composing}
          debtorId={debtorId}
          debtorName={debtorName}
          presetConnectorCode={composing}
          onClose={() => setComposing(null)}
          onSent={() => {
            setComposing(null);
            onSent();
          }}
        />
      )}
      {calling && <CallComingSoonModal onClose={() => setCalling(false)} />}
    </div>
  );
}

export function CommunicationCardView(props: {
  connectors: LocalConnector[];
  loading: boolean;
  error: string;
  onCompose: (code: string) => void;
  onCall: () => void;
}) {
  const { connectors, loading, error, onCompose, onCall } = props;
  const sms = connectors.filter((c) => isSms(c.connector_code));
  const email = connectors.filter((c) => isEmail(c.connector_code));
  const buttons = (list: LocalConnector[], icon: ReactNode) =>
    list.map((c) => (
      <button key={c.connector_code} type="button" className="communication-card__button" onClick={() => onCompose(c.connector_code)}>
        {icon}
        {connectorDisplayName(c.connector_code)}
      </button>
    ));
  return (
    <>
      <div className="communication-card__header">
        <h3 className="communication-card__heading">Communication</h3>
      </div>
      <ErrorBanner message={error} />
      {loading ? (
        <p className="communication-card__muted">Loading connectors...</p>
      ) : (
        <>
          {sms.length === 0 && email.length === 0 && <p className="communication-card__muted">No connectors enabled. Ask your administrator.</p>}
          <div className="communication-card__groups">
            {sms.length > 0 && (
              <div className="communication-card__group">
                <span className="communication-card__group-label">SMS</span>
                <div className="communication-card__buttons">{buttons(sms, <MessageSquare size={14} />)}</div>
              </div>
            )}
            {email.length > 0 && (
              <div className="communication-card__group">
                <span className="communication-card__group-label">Email</span>
                <div className="communication-card__buttons">{buttons(email, <Mail size={14} />)}</div>
              </div>
            )}
            <div className="communication-card__group">
              <span className="communication-card__group-label">Voice</span>
              <div className="communication-card__buttons">
                <button type="button" className="communication-card__button" onClick={onCall}>
                  <Phone size={14} />
                  Call
                </button>
              </div>
            </div>
          </div>
        </>
      )}
    </>
  );
}

export function CallComingSoonModal({ onClose }: { onClose: () => void }) {
  const overlay = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDialogLayer(box, { overlay, closeSelector: '.call-coming-soon-modal__close' });
  return (
    <div ref={overlay} className="call-coming-soon-modal__overlay">
      <div ref={box} className="call-coming-soon-modal" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="call-coming-soon-modal__header">
          <h2 id={titleId} className="call-coming-soon-modal__title">Voice calling</h2>
          <button type="button" className="call-coming-soon-modal__close" aria-label="Close" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <div className="call-coming-soon-modal__body">Voice calling is coming soon. To place a call today, use your own phone.</div>
        <div className="call-coming-soon-modal__footer">
          <Button variant="ghost" onClick={onClose}>
            Close
          </Button>
        </div>
      </div>
    </div>
  );
}
