import './communication-tools-page.css';
import { useEffect, useRef, useState } from 'react';
import { MessageSquare } from 'lucide-react';
import { api, listenEvent } from '../../api';
import { errorText } from '../../api/error-text';
import type { LocalConnector } from '../../api/types';
import { Card, ErrorBanner, Spinner } from '../../components';

// The delivery and AI connectors enabled for this device. They arrive only through
// synchronization, so the list is read again on every "connector-sync".
export function CommunicationToolsPage() {
  const [connectors, setConnectors] = useState<LocalConnector[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const counter = useRef(0);

  useEffect(() => {
    let open = true;
    let unsubscribe: (() => Promise<void>) | null = null;

    const read = async () => {
      const mine = ++counter.current;
      setError('');
      try {
        const list = await api.listLocalConnectors();
        if (mine === counter.current) setConnectors(list);
      } catch (err) {
        if (mine === counter.current) setError(errorText(err));
      } finally {
        if (mine === counter.current) setLoading(false);
      }
    };

    void (async () => {
      try {
        const stop = await listenEvent('connector-sync', () => {
          console.info('listener received connector-sync');
          if (open) void read();
        });
        if (open) unsubscribe = stop;
        else void stop().catch(() => undefined);
      } catch (err) {
        console.error('connector-sync listener failed:', err);
      }
      if (open) void read();
    })();

    return () => {
      open = false;
      counter.current += 1;
      if (unsubscribe) void unsubscribe().catch(() => undefined);
    };
  }, []);

  return <CommunicationToolsView connectors={connectors} loading={loading} error={error} />;
}

export function CommunicationToolsView({ connectors, loading, error }: { connectors: LocalConnector[]; loading: boolean; error: string }) {
  return (
    <div className="communication-tools-page">
      <ErrorBanner message={error} />
      {loading ? (
        <div className="page-state">
          <Spinner size={32} />
          <p>Loading communication tools...</p>
        </div>
      ) : connectors.length === 0 ? (
        <Card>
          <div className="page-state">
            <MessageSquare size={40} className="page-state__icon" />
            <p>Your administrator has not enabled any communication tools yet. Contact your administrator to enable a channel.</p>
          </div>
        </Card>
      ) : (
        <div className="communication-tools-page__grid">
          {connectors.map((c) => (
            <Card key={c.connector_code} className="communication-tools-page__card">
              <div className="communication-tools-page__card-header">
                <h3 className="communication-tools-page__code">{c.connector_code}</h3>
                <span className="communication-tools-page__tier">{c.tier}</span>
              </div>
              <span
                className={`communication-tools-page__badge ${c.status === 'ENABLED' ? 'communication-tools-page__badge--enabled' : 'communication-tools-page__badge--other'}`}
              >
                {c.status}
              </span>
            </Card>
          ))}
        </div>
      )}
    </div>
  );
}
